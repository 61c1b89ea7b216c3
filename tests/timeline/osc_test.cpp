#include "timeline/osc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

typedef std::vector<uint8_t> bytes;

bytes encode(const char *address, const char *tags, const tq_timeline_osc_value *values)
{
    const int n = tq_timeline_osc_message_encode(nullptr, 0, address, 1024, tags, 1024, values, nullptr);
    EXPECT_GT(n, 0);
    bytes out((size_t)(n > 0 ? n : 0));
    EXPECT_EQ(n, tq_timeline_osc_message_encode(out.data(), n, address, 1024, tags, 1024, values, nullptr));
    return out;
}

tq_timeline_osc_value int_value(int32_t v)
{
    tq_timeline_osc_value x = {};
    x.i = v;
    return x;
}

// A heap copy of exactly n bytes, so the address sanitizer sees any read past the end.
struct exact_copy {
    uint8_t *p;
    exact_copy(const uint8_t *src, size_t n) : p((uint8_t *)malloc(n ? n : 1)) { memcpy(p, src, n); }
    ~exact_copy() { free(p); }
};

TEST(OscCodec, EncodesTheReferenceMessageByteForByte)
{
    const tq_timeline_osc_value one = int_value(1);
    const bytes msg = encode("/a", "i", &one);
    const bytes expected = {'/', 'a', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(expected, msg);

    // Measuring gives the size; a buffer one word short is refused without a write past it.
    EXPECT_EQ(12, tq_timeline_osc_message_encode(nullptr, 0, "/a", 1024, "i", 1024, &one, nullptr));
    std::vector<uint8_t> small(7 + 8, 0xAB);
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE,
              tq_timeline_osc_message_encode(small.data(), 7, "/a", 1024, "i", 1024, &one, nullptr));
    for (size_t i = 7; i < small.size(); ++i)
        EXPECT_EQ(0xAB, small[i]) << i;
}

TEST(OscCodec, StringPartsArePaddedToWholeWords)
{
    struct row {
        const char *address;
        const char *tags;
        bytes head;
    } rows[] = {
        {"/abc", "", {'/', 'a', 'b', 'c', 0, 0, 0, 0, ',', 0, 0, 0}},
        {"", "", {0, 0, 0, 0, ',', 0, 0, 0}},
        {"/ab", "ff", {'/', 'a', 'b', 0, ',', 'f', 'f', 0}},
        {"/ab", ",ff", {'/', 'a', 'b', 0, ',', 'f', 'f', 0}},
        {"/ab", "iii", {'/', 'a', 'b', 0, ',', 'i', 'i', 'i', 0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        uint8_t buf[32];
        const int n = tq_timeline_osc_head_encode(buf, sizeof buf, r.address, 1024, r.tags, 1024);
        ASSERT_EQ((int)r.head.size(), n) << r.address << " " << r.tags;
        EXPECT_EQ(r.head, bytes(buf, buf + n)) << r.address << " " << r.tags;
        const char *addr = nullptr;
        const char *letters = nullptr;
        int alen = -1, count = -1;
        EXPECT_EQ(n, tq_timeline_osc_head_decode(buf, n, &addr, &alen, &letters, &count));
        EXPECT_EQ(std::string(r.address), std::string(addr, (size_t)alen));
        EXPECT_EQ(std::string(r.tags[0] == ',' ? r.tags + 1 : r.tags), std::string(letters));
        EXPECT_EQ((int)strlen(letters), count);
    }
    // The length bound cuts the address.
    uint8_t buf[16];
    EXPECT_EQ(8, tq_timeline_osc_head_encode(buf, sizeof buf, "/abcdef", 2, "", 0));
    EXPECT_EQ(0, memcmp(buf, "/a\0\0,\0\0\0", 8));
}

TEST(OscCodec, EveryTypeLetterRoundTrips)
{
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    const char *tags = "ifrmchtdsSbTFNI";
    tq_timeline_osc_value in[15] = {};
    in[0].i = -123456;
    in[1].f = -2.5f;
    in[2].r = 0xDEADBEEF;
    in[3].m[0] = 1, in[3].m[1] = 0x90, in[3].m[2] = 60, in[3].m[3] = 127;
    in[4].c = 'Z';
    in[5].h = INT64_MIN + 7;
    in[6].t = 0xFEDCBA9876543210ull;
    in[7].d = 1.0 / 3.0;
    in[8].s = {100, "hello"}; // the length is a maximum: the string ends at its zero byte
    in[9].s = {3, "abcdef"};  // and the length cuts it
    in[10].b = {5, blob};
    const bytes msg = encode("/all", tags, in);

    tq_timeline_osc_value out[15];
    const char *address = nullptr, *letters = nullptr;
    int alen = 0, count = 0, num = 0;
    ASSERT_EQ((int)msg.size(), tq_timeline_osc_message_decode(msg.data(), (int)msg.size(), &address, &alen, &letters,
                                                              &count, 15, out, &num));
    EXPECT_STREQ("/all", address);
    EXPECT_STREQ(tags, letters);
    EXPECT_EQ(15, count);
    EXPECT_EQ(15, num);
    EXPECT_EQ(in[0].i, out[0].i);
    EXPECT_EQ(in[1].f, out[1].f);
    EXPECT_EQ(in[2].r, out[2].r);
    EXPECT_EQ(0, memcmp(in[3].m, out[3].m, 4));
    EXPECT_EQ('Z', out[4].c);
    EXPECT_EQ(in[5].h, out[5].h);
    EXPECT_EQ(in[6].t, out[6].t);
    EXPECT_EQ(in[7].d, out[7].d);
    EXPECT_EQ("hello", std::string(out[8].s.data, (size_t)out[8].s.len));
    EXPECT_EQ("abc", std::string(out[9].s.data, (size_t)out[9].s.len));
    ASSERT_EQ(5, out[10].b.len);
    EXPECT_EQ(0, memcmp(blob, out[10].b.data, 5));
    EXPECT_EQ(1, out[11].tf);
    EXPECT_EQ(0, out[12].tf);
    // Decoded strings and blobs point into the message itself.
    EXPECT_GE((const uint8_t *)out[8].s.data, msg.data());
    EXPECT_LT((const uint8_t *)out[10].b.data, msg.data() + msg.size());

    // A NaN double keeps its bits.
    tq_timeline_osc_value nan = {};
    nan.d = std::nan("");
    const bytes m2 = encode("/n", "d", &nan);
    tq_timeline_osc_value back;
    ASSERT_EQ(8, tq_timeline_osc_value_decode_(m2.data() + 8, 8, 'd', &back));
    EXPECT_TRUE(std::isnan(back.d));
}

TEST(OscCodec, CharAndBlobWireForms)
{
    tq_timeline_osc_value v = {};
    v.c = 'A';
    uint8_t buf[16];
    ASSERT_EQ(4, tq_timeline_osc_value_encode_(buf, 4, 'c', &v));
    EXPECT_EQ(0, memcmp(buf, "\x41\0\0\0", 4));
    const uint8_t be[4] = {0, 0, 0, 0x41};
    ASSERT_EQ(4, tq_timeline_osc_value_decode_(be, 4, 'c', &v));
    EXPECT_EQ(0, v.c);

    const uint8_t five[5] = {9, 8, 7, 6, 5};
    v.b = {5, five};
    ASSERT_EQ(12, tq_timeline_osc_value_encode_(buf, 12, 'b', &v));
    const uint8_t expected[12] = {0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, buf, 12));
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_value_encode_(buf, 11, 'b', &v));

    for (int len : {0, -4}) {
        v.b = {len, nullptr};
        ASSERT_EQ(4, tq_timeline_osc_value_encode_(buf, 16, 'b', &v)) << len;
        EXPECT_EQ(0, memcmp(buf, "\0\0\0\0", 4));
    }
    tq_timeline_osc_value d;
    ASSERT_EQ(4, tq_timeline_osc_value_decode_(buf, 4, 'b', &d));
    EXPECT_EQ(0, d.b.len);
    EXPECT_EQ(nullptr, d.b.data);

    // A pointer-less string or blob that claims bytes is refused rather than read.
    v.b = {3, nullptr};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_value_encode_(buf, 16, 'b', &v));
    v.s = {3, nullptr};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_value_encode_(buf, 16, 's', &v));
}

TEST(OscCodec, FlagLettersCarryNoBytes)
{
    tq_timeline_osc_value in[3] = {};
    in[1].i = 42;
    const bytes msg = encode("/f", "TiF", in);
    EXPECT_EQ(16u, msg.size());
    tq_timeline_osc_value out[3];
    memset(out, 0x5A, sizeof out);
    int num = 0;
    ASSERT_EQ(16, tq_timeline_osc_message_decode(msg.data(), 16, nullptr, nullptr, nullptr, nullptr, 3, out, &num));
    EXPECT_EQ(3, num);
    EXPECT_EQ(1, out[0].tf);
    EXPECT_EQ(42, out[1].i);
    EXPECT_EQ(0, out[2].tf);
}

TEST(OscCodec, MalformedMessagesAreRefused)
{
    const uint8_t no_comma[8] = {'/', 'a', 0, 0, 'i', 0, 0, 0};
    const uint8_t only_address[4] = {'/', 'a', 0, 0};
    const uint8_t no_terminator[8] = {'/', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    const uint8_t typetag_runs_off[8] = {'/', 'a', 0, 0, ',', 'i', 'i', 'i'};
    const uint8_t value_missing[8] = {'/', 'a', 0, 0, ',', 'i', 0, 0};
    const uint8_t bad_letter[8] = {'/', 'a', 0, 0, ',', 'x', 0, 0};
    const uint8_t bracket[12] = {'/', 'a', 0, 0, ',', '[', 'i', ']', 0, 0, 0, 0};
    struct row {
        const uint8_t *msg;
        int size;
        int status;
    } rows[] = {
        {no_comma, 8, TQ_TIMELINE_ERR_OSC_TYPETAG},   {only_address, 4, TQ_TIMELINE_ERR_OSC_SIZE},
        {no_terminator, 8, TQ_TIMELINE_ERR_OSC_SIZE}, {typetag_runs_off, 8, TQ_TIMELINE_ERR_OSC_SIZE},
        {value_missing, 8, TQ_TIMELINE_ERR_OSC_SIZE}, {bad_letter, 8, TQ_TIMELINE_ERR_OSC_TYPE},
        {bracket, 12, TQ_TIMELINE_ERR_OSC_TYPE},      {no_comma, 0, TQ_TIMELINE_ERR_OSC_SIZE},
        {no_comma, -8, TQ_TIMELINE_ERR_OSC_SIZE},     {nullptr, 8, TQ_TIMELINE_ERR_OSC_SIZE},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const row &r = rows[i];
        const char *address = "untouched";
        int num = 99;
        tq_timeline_osc_value v[4];
        EXPECT_EQ(r.status,
                  tq_timeline_osc_message_decode(r.msg, r.size, &address, nullptr, nullptr, nullptr, 4, v, &num))
            << "row " << i;
        if (r.status == TQ_TIMELINE_ERR_OSC_TYPETAG) {
            EXPECT_STREQ("/a", address); // the address decoded before the typetag failed
        }
        if (r.msg == nullptr || r.size < 4) {
            EXPECT_EQ(nullptr, address);
        }
        EXPECT_EQ(0, num);
    }

    uint8_t buf[16];
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_TYPE,
              tq_timeline_osc_message_encode(buf, 16, "/a", 1024, "x", 1024, nullptr, nullptr));
    int done = -1;
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_TYPE, tq_timeline_osc_values_encode(buf, 16, ",ii[", 10, nullptr, &done));
    EXPECT_EQ(2, done); // the index of the failing letter
}

TEST(OscCodec, EveryTruncationIsAnErrorWithoutReadingPastTheEnd)
{
    const uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    tq_timeline_osc_value in[8] = {};
    in[0].s = {5, "hello"};
    in[2].b = {6, blob};
    in[3].h = 77;
    in[4].d = 2.5;
    in[5].i = 1;
    in[6].c = 'q';
    in[7].s = {4, "tail"};
    const bytes msg = encode("/truncate/me", "sTbhdicS", in);
    for (size_t k = 0; k < msg.size(); ++k) {
        exact_copy cut(msg.data(), k);
        tq_timeline_osc_value out[8];
        int num = 0;
        EXPECT_LT(tq_timeline_osc_message_decode(cut.p, (int)k, nullptr, nullptr, nullptr, nullptr, 8, out, &num), 0)
            << k;
        EXPECT_LT(tq_timeline_osc_message_decode(cut.p, (int)k, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &num),
                  0)
            << k;
        char text[64];
        tq_timeline_osc_to_str(cut.p, (int)k, text, sizeof text);
        EXPECT_EQ(0, strncmp(text, "status=-", 8)) << k << " " << text;
    }
    exact_copy whole(msg.data(), msg.size());
    EXPECT_EQ((int)msg.size(), tq_timeline_osc_message_decode(whole.p, (int)msg.size(), nullptr, nullptr, nullptr,
                                                              nullptr, 0, nullptr, nullptr));
}

TEST(OscCodec, HugeBlobLengthsNeverPassTheBoundsCheck)
{
    struct row {
        uint32_t len;
        int status;
    } rows[] = {
        {0x7FFFFFF9u, TQ_TIMELINE_ERR_OSC_SIZE},           {0x7FFFFFFAu, TQ_TIMELINE_ERR_OSC_SIZE},
        {0x7FFFFFFBu, TQ_TIMELINE_ERR_OSC_SIZE},           {0x7FFFFFFCu, TQ_TIMELINE_ERR_OSC_SIZE},
        {0x7FFFFFFDu, TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW}, {0x7FFFFFFEu, TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW},
        {0x7FFFFFFFu, TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW}, {0x80000000u, TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW},
        {0xFFFFFFFFu, TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW}, {9u, TQ_TIMELINE_ERR_OSC_SIZE},
    };
    for (const row &r : rows) {
        uint8_t raw[20] = {'/', 'b', 0, 0, ',', 'b', 0, 0};
        raw[8] = (uint8_t)(r.len >> 24), raw[9] = (uint8_t)(r.len >> 16);
        raw[10] = (uint8_t)(r.len >> 8), raw[11] = (uint8_t)r.len;
        exact_copy msg(raw, sizeof raw);
        tq_timeline_osc_value v;
        EXPECT_EQ(r.status,
                  tq_timeline_osc_message_decode(msg.p, sizeof raw, nullptr, nullptr, nullptr, nullptr, 1, &v, nullptr))
            << std::hex << r.len;
        EXPECT_EQ(r.status, tq_timeline_osc_value_decode_(msg.p + 8, 12, 'b', &v)) << std::hex << r.len;
    }
    // A blob that exactly fills the rest decodes.
    uint8_t ok[16] = {0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    tq_timeline_osc_value v;
    EXPECT_EQ(12, tq_timeline_osc_value_decode_(ok, 12, 'b', &v));
    EXPECT_EQ(8, v.b.len);

    // Encoding a blob whose padded size cannot be an int is refused, measuring included.
    v.b = {INT_MAX, ok};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW, tq_timeline_osc_value_encode_(nullptr, 0, 'b', &v));
    v.b = {0x7FFFFFFC, ok};
    EXPECT_EQ(TQ_TIMELINE_ERR_OVERFLOW, tq_timeline_osc_value_encode_(nullptr, 0, 'b', &v));
}

TEST(OscCodec, DecodingReadsUnalignedMessages)
{
    tq_timeline_osc_value in[2] = {};
    in[0].h = -5;
    in[1].f = 0.25f;
    const bytes msg = encode("/u", "hf", in);
    std::vector<uint8_t> shifted(msg.size() + 3);
    memcpy(shifted.data() + 3, msg.data(), msg.size());
    tq_timeline_osc_value out[2];
    int num = 0;
    ASSERT_EQ((int)msg.size(), tq_timeline_osc_message_decode(shifted.data() + 3, (int)msg.size(), nullptr, nullptr,
                                                              nullptr, nullptr, 2, out, &num));
    EXPECT_EQ(-5, out[0].h);
    EXPECT_EQ(0.25f, out[1].f);
}

TEST(OscCodec, DecodingStopsAtTheCallersArraySize)
{
    tq_timeline_osc_value in[3] = {int_value(1), int_value(2), int_value(3)};
    const bytes msg = encode("/m", "iii", in);
    tq_timeline_osc_value out[2];
    out[1].i = 1234;
    int num = 0, count = 0;
    EXPECT_EQ(12 + 4, tq_timeline_osc_message_decode(msg.data(), (int)msg.size(), nullptr, nullptr, nullptr, &count, 1,
                                                     out, &num));
    EXPECT_EQ(1, num);
    EXPECT_EQ(3, count);
    EXPECT_EQ(1, out[0].i);
    EXPECT_EQ(1234, out[1].i);
    // Without an array every value is measured.
    EXPECT_EQ((int)msg.size(), tq_timeline_osc_message_decode(msg.data(), (int)msg.size(), nullptr, nullptr, nullptr,
                                                              nullptr, 0, nullptr, &num));
    EXPECT_EQ(3, num);
}

TEST(OscCodec, StripAddressStart)
{
    tq_timeline_osc_value v = int_value(7);
    struct row {
        int n;
        const char *address;
    } rows[] = {{0, "/sink/abc"}, {5, "/abc"}, {-3, "/sink/abc"}, {9, ""}, {50, ""}, {1, "sink/abc"}};
    for (const row &r : rows) {
        bytes msg = encode("/sink/abc", "i", &v);
        const int n = tq_timeline_osc_strip_address_start(msg.data(), (int)msg.size(), r.n);
        const bytes expected = encode(r.address, "i", &v);
        ASSERT_EQ((int)expected.size(), n) << r.n;
        EXPECT_EQ(expected, bytes(msg.begin(), msg.begin() + n)) << r.n;
    }
    uint8_t only[8] = {'/', 'a', 'b', 'c', 'd', 'e', 'f', 0};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_TYPETAG, tq_timeline_osc_strip_address_start(only, 8, 1));
}

TEST(OscPattern, MatchesTheTableOfCases)
{
    struct row {
        const char *pattern;
        const char *text;
        int result;
    } rows[] = {
        {"/lane/*", "/lane/jump", 1},
        {"/l?ne", "/lane", 1},
        {"/[a-c]x", "/bx", 1},
        {"/[a-c]x", "/dx", 0},
        {"/[c-a]x", "/bx", 1}, // bounds in either order
        {"/[!a-c]x", "/dx", 1},
        {"/[!a-c]x", "/ax", 0},
        {"/{foo,bar}/x", "/bar/x", 1},
        {"/{foo,bar}/x", "/baz/x", 0},
        {"/x{,y}z", "/xz", 1},
        {"/x{y,}z", "/xz", 0},
        {"/x{,y}", "/x", 0},
        {"[ab", "a", TQ_TIMELINE_ERR_GENERIC},
        {"a}", "ab", TQ_TIMELINE_ERR_GENERIC},
        {"a]", "ab", TQ_TIMELINE_ERR_GENERIC},
        {"{a,b", "a", TQ_TIMELINE_ERR_GENERIC},
        {"[[-a]", "a", TQ_TIMELINE_ERR_GENERIC},
        {"[a-]]", "a", TQ_TIMELINE_ERR_GENERIC},
        {"*", "", 1},
        {"**", "", 1},
        {"a*", "a", 1},
        {"*b*c", "abc", 1},
        {"*?z", "xyz", 1},
        {"*[xy]z", "ayz", 1},
        {"*{q,y}z", "ayz", 1},
        {"*a/b", "xa/ya/b", 0}, // the first "a" is taken and never retried
        {"{a,ab}", "ab", 0},
        {"{a,ab}b", "ab", 1},
        {"[a-z0-9]", "-", 1},
        {"[a-z0-9]", "m", 0},
        {"[]", "a", 0},
        {"[!]", "a", 1},
        {"iih", "iih", 1},
        {"iih", "iihh", 0},
        {"iih", "ii", 0},
        {"/A", "/a", 0},
        {"", "", 1},
        {"", "a", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, tq_timeline_osc_pattern_match(r.text, INT_MAX, r.pattern)) << r.pattern << " vs " << r.text;
    // The length ends the text as its zero byte would.
    EXPECT_EQ(1, tq_timeline_osc_pattern_match("/lane/jumpXYZ", 10, "/lane/jump"));
    EXPECT_EQ(0, tq_timeline_osc_pattern_match("/lane", 0, "/lane"));
    // Bytes above 127 compare as unsigned and never fall in a range.
    EXPECT_EQ(0, tq_timeline_osc_pattern_match("\xe9", INT_MAX, "[a-\x7f]"));
    EXPECT_EQ(1, tq_timeline_osc_pattern_match("\xe9", INT_MAX, "[!a-z]"));
    EXPECT_EQ(1, tq_timeline_osc_pattern_match("\xe9", INT_MAX, "[\xe9]"));
}

TEST(OscPrint, RendersOneLine)
{
    tq_timeline_osc_value in[2] = {};
    in[0].i = 3;
    in[1].s = {1, "x"};
    const bytes msg = encode("/a", "is", in);
    char buf[128];
    const std::string expected = "status=16 address=/a typetag=is [2]{i=3, s=x}";
    EXPECT_EQ((int)expected.size(), tq_timeline_osc_to_str(msg.data(), (int)msg.size(), buf, sizeof buf));
    EXPECT_EQ(expected, buf);
    EXPECT_EQ((int)expected.size(), tq_timeline_osc_to_str(msg.data(), (int)msg.size(), nullptr, 0));

    // Into short buffers the text is cut, always terminated, and the result is what was stored.
    for (int cap = 1; cap < (int)expected.size() + 2; ++cap) {
        std::vector<char> small((size_t)cap + 4, '#');
        const int n = tq_timeline_osc_to_str(msg.data(), (int)msg.size(), small.data(), cap);
        ASSERT_LT(n, cap);
        EXPECT_EQ((size_t)n, strlen(small.data())) << cap;
        EXPECT_EQ(0, expected.compare(0, (size_t)n, small.data())) << cap;
        EXPECT_EQ('#', small[(size_t)cap]) << cap;
    }

    const uint8_t three[3] = {1, 0xab, 255};
    tq_timeline_osc_value all[7] = {};
    all[0].b = {3, three};
    all[1].c = 'A';
    all[2].m[1] = 0x90;
    all[5].h = -9;
    const bytes m2 = encode("/p", "bcmTNhF", all);
    const std::string e2 = "status=" + std::to_string(m2.size()) +
                           " address=/p typetag=bcmTNhF [7]{b=[0x01, 0xab, 0xff], c=65, "
                           "m=[0x00, 0x90, 0x00, 0x00], true, nil, h=-9, false}";
    EXPECT_EQ((int)e2.size(), tq_timeline_osc_to_str(m2.data(), (int)m2.size(), buf, sizeof buf));
    EXPECT_EQ(e2, buf);
    EXPECT_EQ((int)e2.size(), tq_timeline_osc_to_str(m2.data(), (int)m2.size(), nullptr, 0));

    EXPECT_EQ(std::string("status=-50 address=<NULL> typetag=<NULL> [0]{}"),
              (tq_timeline_osc_to_str(nullptr, 0, buf, sizeof buf), buf));
    EXPECT_EQ(18, tq_timeline_osc_blob_to_str(three, 3, nullptr, 0));
    EXPECT_EQ(2, tq_timeline_osc_blob_to_str(three, 0, buf, sizeof buf));
    EXPECT_STREQ("[]", buf);
}

} // namespace
