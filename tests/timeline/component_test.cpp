/*
 * Tests the generic parameter accessors of a timeline component against a fake owner whose slots
 * serve five parameters (bool, int, float, string and trig) and record how they are called. SetUp
 * puts the fake's functions into the component's ops and registers each name at its own index in
 * the names table. The tests then drive the typed getters and setters through every type
 * conversion, through out-of-range indexes and through owner failures. TearDown checks that no
 * out-of-range index ever reached a slot. A separate test covers a component served from a static
 * or run-time descriptor table.
 */
#include "timeline/component.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "foundation/status.h"

namespace {

// An owner with one parameter of each type, recording how its slots are called.
struct fake_owner {
    // comp must stay the first member, because owner() casts a component pointer straight to
    // fake_owner.
    tq_timeline_component comp;
    uint8_t flag = 0;
    int64_t count = 0;
    double gain = 0.0;
    std::string label;
    int trig_calls = 0;
    int set_calls = 0;
    // Counts indexes outside [0, NUM) that reached a slot. TearDown expects zero, so the component
    // layer must reject bad indexes before it calls the owner.
    int bad_index_calls = 0;
    // It is checked after the index and before any copy. A failing slot therefore touches no
    // buffer, and set_value does not count set_calls.
    int fail = 0; // when set, the value slots return it
};

// NAMES and TYPES are parallel arrays indexed by parameter index, and NUM must equal their length.
// Index 4, "fire", is the trig parameter.
const char *const NAMES[] = {"flag", "count", "gain", "label", "fire"};
const uint32_t TYPES[] = {TQ_TIMELINE_PARAM_TYPE_BOOL, TQ_TIMELINE_PARAM_TYPE_INT, TQ_TIMELINE_PARAM_TYPE_FLOAT,
                          TQ_TIMELINE_PARAM_TYPE_STRING, TQ_TIMELINE_PARAM_TYPE_TRIG};
constexpr int NUM = 5;

fake_owner *owner(tq_timeline_component *c)
{
    return reinterpret_cast<fake_owner *>(c);
}

// Every slot calls this first. It returns true, and counts the call, for any index outside [0,
// NUM).
bool bad(tq_timeline_component *c, int i)
{
    if (i >= 0 && i < NUM)
        return false;
    owner(c)->bad_index_calls++;
    return true;
}

// Always reports NUM, even after a name is deleted from the component's table.
int get_num(tq_timeline_component *)
{
    return NUM;
}

int get_type(tq_timeline_component *c, int i)
{
    return bad(c, i) ? TQ_TIMELINE_ERR_NOT_FOUND : (int)TYPES[i];
}

int get_flags(tq_timeline_component *c, int i)
{
    return bad(c, i) ? TQ_TIMELINE_ERR_NOT_FOUND : 0;
}

const char *get_name(tq_timeline_component *c, int i)
{
    return bad(c, i) ? nullptr : NAMES[i];
}

// The descriptor is zeroed first, so the fields this fake does not fill compare as zero.
int get_info(tq_timeline_component *c, int i, tq_timeline_param_info *out)
{
    if (bad(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    memset(out, 0, sizeof *out);
    out->type = TYPES[i];
    strcpy(out->name, NAMES[i]);
    return 0;
}

// Fixed-size types need at least 1 or 8 bytes, or the slot answers INVALID_VALUE. The string case
// copies at most size bytes, adds no terminator and returns the full length. For example, label
// "abcdef" with size 4 copies "abcd" and returns 6, so the caller can tell the text was cut.
int get_value(tq_timeline_component *c, int i, void *buf, int size)
{
    fake_owner *o = owner(c);
    if (bad(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (o->fail)
        return o->fail;
    switch (i) {
    case 0:
        if (size < 1)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        memcpy(buf, &o->flag, 1);
        return 0;
    case 1:
        if (size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        memcpy(buf, &o->count, 8);
        return 0;
    case 2:
        if (size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        memcpy(buf, &o->gain, 8);
        return 0;
    case 3:
        // A null buffer or a zero size copies nothing, so the call only reports the length.
        if (buf && size > 0)
            memcpy(buf, o->label.data(), std::min((size_t)size, o->label.size()));
        return (int)o->label.size();
    // Only index 4, the trig parameter, reaches here, and it has no value to read.
    default: return TQ_TIMELINE_ERR_VALUE_TYPE;
    }
}

// The EXPECT_EQs on size check that the component passes exactly the native width: 1 byte for
// bool, 8 for int and float. Text is stored from exactly size bytes, and the slot returns that
// size.
int set_value(tq_timeline_component *c, int i, const void *buf, int size)
{
    fake_owner *o = owner(c);
    if (bad(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (o->fail)
        return o->fail;
    o->set_calls++;
    switch (i) {
    case 0:
        EXPECT_EQ(size, 1);
        o->flag = *static_cast<const uint8_t *>(buf);
        return 0;
    case 1:
        EXPECT_EQ(size, 8);
        memcpy(&o->count, buf, 8);
        return 0;
    case 2:
        EXPECT_EQ(size, 8);
        memcpy(&o->gain, buf, 8);
        return 0;
    case 3: o->label.assign(static_cast<const char *>(buf), (size_t)size); return size;
    // Index 4, the trig: the setter is how a trigger reaches the owner, so it counts trig_calls
    // (and set_calls above).
    default: o->trig_calls++; return 0;
    }
}

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A freshly initialised component must carry id -1.
        ASSERT_EQ(tq_timeline_component_init(&o.comp), 0);
        EXPECT_EQ(o.comp.id, -1);
        // Positional initialisation: the order must match the member order of the ops struct.
        o.comp.ops = {get_num, get_type, get_flags, get_name, get_info, get_value, set_value};
        // The table is expected to return the index it stored, so names and indexes line up with
        // NAMES.
        for (int i = 0; i < NUM; ++i)
            ASSERT_EQ(tq_timeline_strtable_set(&o.comp.names, NAMES[i], (int)strlen(NAMES[i]), i), i);
        c = &o.comp;
    }
    void TearDown() override
    {
        EXPECT_EQ(o.bad_index_calls, 0) << "a bad index reached the owner";
        tq_timeline_component_deinit(&o.comp);
    }
    // The parameter's stored value as text, for comparing tables.
    std::string stored(int i) const
    {
        char text[64];
        switch (i) {
        case 0: return o.flag ? "true" : "false";
        case 1: snprintf(text, sizeof text, "%lld", (long long)o.count); return text;
        case 2: snprintf(text, sizeof text, "%f", o.gain); return text;
        default: return o.label;
        }
    }
    fake_owner o;
    tq_timeline_component *c = nullptr;
};

TEST_F(ComponentTest, GenericAccessorsCheckTheNamesTable)
{
    EXPECT_EQ(tq_timeline_component_get_num_params(c), NUM);
    // Only the first len characters are compared. "gainful" with len 4 finds "gain", while "gai"
    // with len 3 matches no whole name.
    EXPECT_EQ(tq_timeline_component_find_param(c, "gain", 4), 2);
    EXPECT_EQ(tq_timeline_component_find_param(c, "gainful", 4), 2); // first len characters
    EXPECT_EQ(tq_timeline_component_find_param(c, "gai", 3), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_type(c, 2), (int)TQ_TIMELINE_PARAM_TYPE_FLOAT);
    EXPECT_STREQ(tq_timeline_component_get_param_name(c, 3), "label");
    tq_timeline_param_info info;
    EXPECT_EQ(tq_timeline_component_get_param_info(c, 1, &info), 0);
    EXPECT_STREQ(info.name, "count");
    EXPECT_EQ(tq_timeline_component_get_param_flags(c, 0), 0);

    // Index -1 and an index equal to the number of names never reach the owner.
    tq_timeline_strtable_del(&o.comp.names, "fire", 4);
    // Index 4 is rejected too, although the owner still reports NUM and its slots accept 4: after
    // "fire" is deleted, the bound follows the names table.
    for (int i : {-1, NUM - 1, NUM, 1 << 30}) {
        EXPECT_EQ(tq_timeline_component_get_param_type(c, i), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_get_param_flags(c, i), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_get_param_info(c, i, &info), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_get_param_name(c, i), nullptr) << i;
        int64_t v;
        char text[8];
        EXPECT_EQ(tq_timeline_component_get_param_int(c, i, &v), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_get_param_string(c, i, text, 8), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_set_param_float(c, i, 1.0), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_set_param_string(c, i, "1", 1), TQ_TIMELINE_ERR_NOT_FOUND) << i;
        EXPECT_EQ(tq_timeline_component_param_trig(c, i), TQ_TIMELINE_ERR_NOT_FOUND) << i;
    }

    // A component whose owner fills no slots.
    tq_timeline_component empty;
    // No slots are filled after init. The names table holds "x", yet the component reports zero
    // parameters and every accessor refuses index 0.
    tq_timeline_component_init(&empty);
    tq_timeline_strtable_set(&empty.names, "x", 1, 0);
    bool b;
    EXPECT_EQ(tq_timeline_component_get_num_params(&empty), 0);
    EXPECT_EQ(tq_timeline_component_get_param_type(&empty, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_name(&empty, 0), nullptr);
    EXPECT_EQ(tq_timeline_component_get_param_bool(&empty, 0, &b), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_set_param_bool(&empty, 0, true), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_param_trig(&empty, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    tq_timeline_component_deinit(&empty);
    tq_timeline_component_deinit(&empty); // harmless twice
}

TEST_F(ComponentTest, GetConversionMatrix)
{
    struct row {
        const char *what;
        int param;
        uint32_t requested;
        // requested uses the codes the rendering switch below decodes: 0 bool, 1 int, 2 float, 3
        // string.
        int rc; // 0: any success; otherwise the exact code
        const char *expected;
    };
    // Worked cases: -2.9 read as int truncates toward zero to -2. The text "0x10" reads as int 16
    // with its hex prefix, and as float it parses only "0" before the x. Any non-empty text reads
    // as true.
    const row rows[] = {
        {"bool as bool", 0, 0, 0, "true"},
        {"bool as int", 0, 1, 0, "1"},
        {"bool as float", 0, 2, 0, "1.000000"},
        {"bool as string", 0, 3, 0, "true"},
        {"int as bool", 1, 0, 0, "true"},
        {"int as int", 1, 1, 0, "12345"},
        {"int as float", 1, 2, 0, "12345.000000"},
        {"int as string", 1, 3, 0, "12345"},
        {"float as bool", 2, 0, 0, "true"},
        {"float as int truncates", 2, 1, 0, "-2"},
        {"float as float", 2, 2, 0, "-2.900000"},
        {"float as string", 2, 3, 0, "-2.900000"},
        {"string as bool", 3, 0, 0, "true"},
        {"string as int with prefix", 3, 1, 0, "16"},
        {"string as float stops at x", 3, 2, 0, "0.000000"},
        {"string as string", 3, 3, 0, "0x10"},
        {"trig as int", 4, 1, TQ_TIMELINE_ERR_VALUE_TYPE, nullptr},
        {"trig as string", 4, 3, TQ_TIMELINE_ERR_VALUE_TYPE, nullptr},
        {"unknown requested type", 1, 4, TQ_TIMELINE_ERR_NOT_FOUND, nullptr},
    };
    o.flag = 1;
    o.count = 12345;
    o.gain = -2.9;
    o.label = "0x10";
    for (const row &r : rows) {
        // One 64-byte buffer fits every requested type, and sizeof out is passed as its size. The
        // memset leaves text terminated and unused bytes zero.
        union {
            uint8_t b;
            int64_t i;
            double f;
            char s[64];
        } out;
        memset(&out, 0, sizeof out);
        const int rc = tq_timeline_component_get_param_value(c, r.param, r.requested, &out, sizeof out);
        // Failure rows compare the exact code and render nothing.
        if (r.rc != 0) {
            EXPECT_EQ(rc, r.rc) << r.what;
            continue;
        }
        ASSERT_GE(rc, 0) << r.what;
        char text[64];
        switch (r.requested) {
        case 0: snprintf(text, sizeof text, "%s", out.b ? "true" : "false"); break;
        case 1: snprintf(text, sizeof text, "%lld", (long long)out.i); break;
        case 2: snprintf(text, sizeof text, "%f", out.f); break;
        default: snprintf(text, sizeof text, "%s", out.s);
        }
        EXPECT_STREQ(text, r.expected) << r.what;
    }
}

TEST_F(ComponentTest, GetterEdgeCases)
{
    bool b = true;
    int64_t i = 0;
    double f = 0.0;
    char text[16];

    o.flag = 0;
    // A false bool read as text is the empty string, with length 0. True gives "true", length 4.
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    o.flag = 1;
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 0, text, sizeof text), 4);

    o.gain = 2.9;
    EXPECT_GE(tq_timeline_component_get_param_int(c, 2, &i), 0);
    EXPECT_EQ(i, 2);
    // NaN counts as true, because it is non-zero, yet converts to int 0. 1e300 clamps to INT64_MAX
    // instead of overflowing.
    o.gain = NAN;
    EXPECT_EQ(tq_timeline_component_get_param_bool(c, 2, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_GE(tq_timeline_component_get_param_int(c, 2, &i), 0);
    EXPECT_EQ(i, 0);
    o.gain = 1e300;
    EXPECT_GE(tq_timeline_component_get_param_int(c, 2, &i), 0);
    EXPECT_EQ(i, INT64_MAX);
    EXPECT_GE(tq_timeline_component_get_param_int(c, 2, nullptr), 0); // read, not stored

    o.count = 0;
    EXPECT_EQ(tq_timeline_component_get_param_bool(c, 1, &b), 0);
    EXPECT_FALSE(b);

    // A cut text is still terminated inside the buffer.
    o.count = 12345;
    // The 'x' fill shows where the getter wrote. For a converted int with size 4, "12345" becomes
    // "123" plus a terminator, the return is the 3 characters written, and text[4] stays
    // untouched.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 1, text, 4), 3);
    EXPECT_STREQ(text, "123");
    EXPECT_EQ(text[4], 'x');
    // A converted value with no buffer or a zero size is an error. A string parameter, below,
    // instead returns its length.
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 1, nullptr, 8), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 1, text, 0), TQ_TIMELINE_ERR_GENERIC);

    // String parameters: the owner writes no terminator, the getter adds one inside size.
    o.label = "abcdef";
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 3, text, 4), 6);
    EXPECT_STREQ(text, "abc");
    // Size 1 leaves room for the terminator only, but the full length 6 is still returned.
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 3, text, 1), 6);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 3, nullptr, 0), 6);

    o.label = "";
    EXPECT_EQ(tq_timeline_component_get_param_bool(c, 3, &b), 0);
    EXPECT_FALSE(b);
    o.label = "abc";
    // A failed conversion returns CONVERSION and leaves the output at its old value, 99.
    i = 99;
    EXPECT_EQ(tq_timeline_component_get_param_int(c, 3, &i), TQ_TIMELINE_ERR_CONVERSION);
    EXPECT_EQ(i, 99);
    EXPECT_EQ(tq_timeline_component_get_param_float(c, 3, &f), TQ_TIMELINE_ERR_CONVERSION);
    // Only the first 32 characters are read for an int.
    o.label = std::string(31, '0') + "7" + "9";
    EXPECT_GE(tq_timeline_component_get_param_int(c, 3, &i), 0);
    EXPECT_EQ(i, 7);

    // Sizes too small for the requested type.
    EXPECT_EQ(tq_timeline_component_get_param_value(c, 1, 1, &i, 4), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_component_get_param_value(c, 0, 0, &b, 0), TQ_TIMELINE_ERR_INVALID_VALUE);

    // The owner's failure passes through.
    o.fail = TQ_TIMELINE_ERR_INVALID_IO;
    EXPECT_EQ(tq_timeline_component_get_param_float(c, 2, &f), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 1, text, 8), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(tq_timeline_component_set_param_int(c, 1, 5), TQ_TIMELINE_ERR_INVALID_IO);
}

TEST_F(ComponentTest, SetConversionMatrix)
{
    // Each row fills only the field that matches given: b, i, f or s.
    struct row {
        const char *what;
        uint32_t given;
        bool b;
        int64_t i;
        double f;
        const char *s;
        int param;
        int rc; // 0: any success; otherwise the exact code and the value stays
        const char *expected;
    };
    // Worked cases: false becomes the empty text, matching the getter. Any non-empty text, even
    // "0", sets a bool true. Empty text is false as a bool but no int. -1e300 clamps to INT64_MIN,
    // and NaN becomes int 0.
    const row rows[] = {
        {"bool to bool", 0, true, 0, 0, nullptr, 0, 0, "true"},
        {"bool to int", 0, true, 0, 0, nullptr, 1, 0, "1"},
        {"bool to float", 0, true, 0, 0, nullptr, 2, 0, "1.000000"},
        {"bool to string", 0, true, 0, 0, nullptr, 3, 0, "true"},
        {"false to string", 0, false, 0, 0, nullptr, 3, 0, ""},
        {"int to bool", 1, false, 42, 0, nullptr, 0, 0, "true"},
        {"zero to bool", 1, false, 0, 0, nullptr, 0, 0, "false"},
        {"int to int", 1, false, -42, 0, nullptr, 1, 0, "-42"},
        {"int to float", 1, false, 42, 0, nullptr, 2, 0, "42.000000"},
        {"int to string", 1, false, INT64_MIN, 0, nullptr, 3, 0, "-9223372036854775808"},
        {"float to bool", 2, false, 0, 0.5, nullptr, 0, 0, "true"},
        {"NaN to bool", 2, false, 0, NAN, nullptr, 0, 0, "true"},
        {"float to int", 2, false, 0, -2.9, nullptr, 1, 0, "-2"},
        {"NaN to int", 2, false, 0, NAN, nullptr, 1, 0, "0"},
        {"huge to int", 2, false, 0, -1e300, nullptr, 1, 0, "-9223372036854775808"},
        {"float to float", 2, false, 0, 0.25, nullptr, 2, 0, "0.250000"},
        {"float to string", 2, false, 0, 0.5, nullptr, 3, 0, "0.500000"},
        {"text to bool", 3, false, 0, 0, "0", 0, 0, "true"},
        {"empty text to bool", 3, false, 0, 0, "", 0, 0, "false"},
        {"hex text to int", 3, false, 0, 0, "0x10", 1, 0, "16"},
        {"bad text to int", 3, false, 0, 0, "abc", 1, TQ_TIMELINE_ERR_CONVERSION, nullptr},
        {"empty text to int", 3, false, 0, 0, "", 1, TQ_TIMELINE_ERR_CONVERSION, nullptr},
        {"text to float", 3, false, 0, 0, "1.5e-2", 2, 0, "0.015000"},
        {"bad text to float", 3, false, 0, 0, "-x", 2, TQ_TIMELINE_ERR_CONVERSION, nullptr},
        {"text to string", 3, false, 0, 0, "hello", 3, 0, "hello"},
        {"anything to trig", 1, false, 1, 0, nullptr, 4, TQ_TIMELINE_ERR_VALUE_TYPE, nullptr},
    };
    for (const row &r : rows) {
        // Reset before every row, so before reflects a known value and a refused set can be shown
        // to leave it.
        o.flag = 0;
        o.count = 777;
        o.gain = 7.0;
        o.label = "old";
        const std::string before = stored(r.param);
        const uint8_t bb = r.b ? 1 : 0;
        const void *value = r.given == 0   ? (const void *)&bb
                            : r.given == 1 ? (const void *)&r.i
                            : r.given == 2 ? (const void *)&r.f
                                           : (const void *)r.s;
        // Bool is passed as 1 byte and text as its length without terminator. Any other type is 8
        // bytes. r.s is non-null whenever given is 3.
        const int size = r.given == 0 ? 1 : r.given == 3 ? (int)strlen(r.s) : 8;
        const int rc = tq_timeline_component_set_param_value(c, r.param, r.given, value, size);
        if (r.rc != 0) {
            EXPECT_EQ(rc, r.rc) << r.what;
            // The trig parameter has no stored value to compare.
            if (r.param < 4) {
                EXPECT_EQ(stored(r.param), before) << r.what;
            }
            continue;
        }
        EXPECT_GE(rc, 0) << r.what;
        EXPECT_EQ(stored(r.param), r.expected) << r.what;
    }
    // The trig row is refused before the owner is called.
    EXPECT_EQ(o.trig_calls, 0);
}

TEST_F(ComponentTest, SetterEdgeCases)
{
    // Value sizes are checked before anything is read.
    const int64_t v = 5;
    // An int with 4 bytes, a float with 7 and a bool with no buffer are all refused, and an
    // unknown given type 9 is NOT_FOUND. set_calls staying 0 proves none of these reached the
    // owner.
    EXPECT_EQ(tq_timeline_component_set_param_value(c, 1, 1, &v, 4), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_component_set_param_value(c, 2, 2, &v, 7), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_component_set_param_value(c, 0, 0, nullptr, 1), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_component_set_param_value(c, 1, 9, &v, 8), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(o.set_calls, 0);

    // A nullptr text or a negative length is the empty text.
    o.label = "old";
    // Both calls store "", not a read of 5 or -1 bytes.
    EXPECT_GE(tq_timeline_component_set_param_string(c, 3, nullptr, 5), 0);
    EXPECT_EQ(o.label, "");
    o.label = "old";
    EXPECT_GE(tq_timeline_component_set_param_string(c, 3, "abc", -1), 0);
    EXPECT_EQ(o.label, "");
    // The length bounds what is parsed.
    EXPECT_GE(tq_timeline_component_set_param_string(c, 1, "123456", 3), 0);
    EXPECT_EQ(o.count, 123);

    // A huge float as text keeps at most 63 characters.
    EXPECT_GE(tq_timeline_component_set_param_float(c, 3, 1e300), 0);
    EXPECT_EQ(o.label.size(), 63u);
    EXPECT_EQ(o.label.substr(0, 4), "1000");

    // Formatted texts, short and long.
    EXPECT_GE(tq_timeline_component_set_param_string_v(c, 3, "%d-%s", 7, "x"), 0);
    EXPECT_EQ(o.label, "7-x");
    EXPECT_GE(tq_timeline_component_set_param_string_v(c, 3, "%s", ""), 0);
    EXPECT_EQ(o.label, "");
    const std::string big(2000, 'q');
    EXPECT_GE(tq_timeline_component_set_param_string_v(c, 3, "%s!", big.c_str()), 0);
    EXPECT_EQ(o.label, big + "!");
    EXPECT_GE(tq_timeline_component_set_param_string_v(c, 1, "%d", 0x20), 0);
    EXPECT_EQ(o.count, 32);

    // Trig fires only trig parameters; value accessors refuse them.
    const int calls = o.set_calls;
    // Triggering a non-trig parameter is refused without calling the owner.
    EXPECT_EQ(tq_timeline_component_param_trig(c, 1), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(o.set_calls, calls);
    // This trigger reaches set_value's default branch exactly once.
    EXPECT_EQ(tq_timeline_component_param_trig(c, 4), 0);
    EXPECT_EQ(o.trig_calls, 1);
    EXPECT_EQ(tq_timeline_component_set_param_bool(c, 4, true), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(o.trig_calls, 1);
}

// A table-served component: every descriptor field comes from the table, the name index
// follows the table on every install (a run-time table rebuilt smaller leaves no stale name),
// and a table that names one parameter twice serves nothing.
TEST(ComponentTable, ServesDescriptorsAndNamesFromTheTable)
{
    static const tq_timeline_param_info table[] = {
        tq_timeline_param_info_bool("on", true),
        tq_timeline_param_info_int("steps", -4, 4, 1),
        tq_timeline_param_info_float("level", 0.0, 2.0, 1.0),
        tq_timeline_param_info_string("label", 0, 64),
    };
    tq_timeline_component c;
    ASSERT_EQ(tq_timeline_component_init(&c), 0);
    // The table brings descriptors and names but no value slots.
    ASSERT_EQ(tq_timeline_component_use_table(&c, table, 4), 0);
    EXPECT_EQ(tq_timeline_component_get_num_params(&c), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tq_timeline_component_get_param_type(&c, i), (int)table[i].type);
        EXPECT_STREQ(tq_timeline_component_get_param_name(&c, i), table[i].name);
        EXPECT_EQ(tq_timeline_component_find_param(&c, table[i].name, (int)strlen(table[i].name)), i);
        tq_timeline_param_info info{};
        ASSERT_EQ(tq_timeline_component_get_param_info(&c, i, &info), 0);
        // The descriptor returned must equal the table entry byte for byte.
        EXPECT_EQ(memcmp(&info, &table[i], sizeof info), 0);
    }
    EXPECT_EQ(tq_timeline_component_get_param_type(&c, 4), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_name(&c, -1), nullptr);
    // No value slots: the typed accessors refuse instead of reading anything.
    EXPECT_EQ(tq_timeline_component_get_param_int(&c, 1, nullptr), TQ_TIMELINE_ERR_NOT_FOUND);

    // A smaller, reordered run-time table. Installing it must drop "steps" and "label" and
    // renumber "level" and "on".
    tq_timeline_param_info built[2] = {tq_timeline_param_info_float("level", 0.0, 1.0, 0.5),
                                       tq_timeline_param_info_bool("on", false)};
    ASSERT_EQ(tq_timeline_component_use_table(&c, built, 2), 0);
    EXPECT_EQ(tq_timeline_component_get_num_params(&c), 2);
    EXPECT_EQ(tq_timeline_component_find_param(&c, "level", 5), 0);
    EXPECT_EQ(tq_timeline_component_find_param(&c, "on", 2), 1);
    EXPECT_EQ(tq_timeline_component_find_param(&c, "steps", 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_find_param(&c, "label", 5), TQ_TIMELINE_ERR_NOT_FOUND);

    // "level" now appears twice. The install fails with DUPLICATE and leaves the component serving
    // nothing: even the previously installed names are gone.
    built[1] = tq_timeline_param_info_bool("level", false);
    EXPECT_EQ(tq_timeline_component_use_table(&c, built, 2), TQ_TIMELINE_ERR_DUPLICATE);
    EXPECT_EQ(tq_timeline_component_find_param(&c, "level", 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_type(&c, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    // A null table is refused with a non-zero count but accepted with zero, which clears the
    // component to no parameters.
    EXPECT_EQ(tq_timeline_component_use_table(&c, nullptr, 1), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_component_use_table(&c, nullptr, 0), 0);
    EXPECT_EQ(tq_timeline_component_get_num_params(&c), 0);
    tq_timeline_component_deinit(&c);
}

} // namespace
