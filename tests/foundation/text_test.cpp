/*
 * Tests the text helpers in foundation/text.h. These cover number parsers that return how many
 * characters they consumed, and integer parsers that stop before a digit would leave the type's
 * range. They also cover list readers and writers for numbers, path and string helpers, and a hash
 * and hex dump. string_to_double and the integer parsers leave their output alone when nothing is
 * consumed. Parsers are fed through exact_text, whose heap block holds the text without a NUL, so
 * any read past the given length shows under the sanitizer.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

// Copies text into a heap block of exactly its length (no NUL), so that the sanitizer sees
// any read at or beyond the length the parser was given.
struct exact_text {
    char *data;
    unsigned len;
    // An empty text asks for one byte, so data points at a real block with zero bytes in range.
    explicit exact_text(const std::string &s) : data((char *)malloc(s.size() ? s.size() : 1)), len((unsigned)s.size())
    {
        memcpy(data, s.data(), s.size());
    }
    ~exact_text() { free(data); }
};

struct real_case {
    const char *text;
    // The decimal separator handed to the parser.
    char decimal;
    // Characters the parser must report as consumed.
    int consumed;
    double value;
};

TEST(TextDouble, ParsesDigitByDigit)
{
    // An exponent marker without digits is left unconsumed, so "1e" and "1e-x" stop after the 1. A
    // lone separator counts as the number 0. Only the separator passed in is accepted, so "1.5"
    // with ',' stops at the '.'.
    const real_case cases[] = {
        {"1.5e-2", '.', 6, 0.015}, {"2E10", '.', 4, 2e10},     {"1e", '.', 1, 1},
        {"1e+", '.', 1, 1},        {"1e-x", '.', 1, 1},        {".5", '.', 2, 0.5},
        {".", '.', 1, 0},          {"-.", '.', 2, 0},          {"1,5", ',', 3, 1.5},
        {"1.5", ',', 1, 1},        {"-12.25", '.', 6, -12.25}, {"+7", '.', 2, 7},
        {"3E+2xyz", '.', 4, 300},  {"0e999999", '.', 8, 0},    {"1e400", '.', 5, HUGE_VAL},
        {"1e-400", '.', 6, 0},     {"-2.5e1", '.', 6, -25},    {"1.e2", '.', 4, 100},
    };
    for (const real_case &c : cases) {
        exact_text t(c.text);
        double v = -999;
        EXPECT_EQ(tq_timeline_string_to_double(t.data, t.len, c.decimal, &v), c.consumed) << c.text;
        // An infinite result cannot use a relative tolerance, so it is compared exactly.
        if (std::isinf(c.value))
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_NEAR(v, c.value, std::fabs(c.value) * 1e-12) << c.text;
    }
}

// The value is built step by step (digit times a shrinking scale, then one multiplication
// per exponent unit), which differs in the last bits from a correctly rounded conversion.
TEST(TextDouble, BitExactDigitByDigit)
{
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"0.3", 0x1.3333333333334p-2},    // 0 + 3 * 0.1, not 0.3
        {"1.5e-2", 0x1.eb851eb851ebap-7}, // 1.5 * 0.1 * 0.1, not 0.015
        {"2.5e-3", 0x1.47ae147ae147cp-9},
        {"-12.25", -12.25},
    };
    for (const auto &c : cases) {
        exact_text t(c.text);
        double v = 0;
        // Every case consumes its whole text.
        EXPECT_EQ(tq_timeline_string_to_double(t.data, t.len, '.', &v), (int)t.len) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(TextDouble, NothingParsedLeavesOutAlone)
{
    for (const char *s : {"-", "+", "-a", "e5", "x", ""}) {
        exact_text t(s);
        double v = 42;
        EXPECT_EQ(tq_timeline_string_to_double(t.data, t.len, '.', &v), 0) << s;
        EXPECT_EQ(v, 42) << s;
    }
    double v = 42;
    // A zero length and a null text both parse nothing.
    EXPECT_EQ(tq_timeline_string_to_double("5", 0, '.', &v), 0);
    EXPECT_EQ(tq_timeline_string_to_double(nullptr, 3, '.', &v), 0);
    EXPECT_EQ(v, 42);
}

TEST(TextDouble, StopsAtLengthAndHandlesHugeExponents)
{
    double v = 0;
    // The digits beyond the length are not part of the number.
    EXPECT_EQ(tq_timeline_string_to_double("12345", 2, '.', &v), 2);
    EXPECT_EQ(v, 12);
    // An exponent digit that would pass 2147483647 ends the exponent unconsumed; the
    // scaling loop gives up once the value is infinite instead of running 2^31 times.
    exact_text t("1e21474836479");
    EXPECT_EQ(tq_timeline_string_to_double(t.data, t.len, '.', &v), 12);
    EXPECT_TRUE(std::isinf(v));
    exact_text neg("5e-2147483647");
    EXPECT_EQ(tq_timeline_string_to_double(neg.data, neg.len, '.', &v), 13);
    EXPECT_EQ(v, 0);
}

TEST(TextDouble, FloatMatchesInSinglePrecision)
{
    float f = 0;
    EXPECT_EQ(tq_timeline_string_to_float("-0.75", 5, '.', &f), 5);
    EXPECT_EQ(f, -0.75f);
    // 1e39 is beyond float range and comes out infinite.
    EXPECT_EQ(tq_timeline_string_to_float("1e39", 4, '.', &f), 4);
    EXPECT_TRUE(std::isinf(f));
}

template <typename T>
struct int_case {
    const char *text;
    int base;
    int consumed;
    T value;
};

// The output is seeded with 99, so a parse that consumes nothing must leave it untouched.
template <typename T, typename F>
void check_ints(F parse, std::initializer_list<int_case<T>> cases)
{
    for (const int_case<T> &c : cases) {
        exact_text t(c.text);
        T v = (T)99;
        EXPECT_EQ(parse(t.data, t.len, c.base, &v), c.consumed) << c.text << " base " << c.base;
        EXPECT_EQ(v, c.consumed ? c.value : (T)99) << c.text << " base " << c.base;
    }
}

TEST(TextInteger, PrefixesAndBases)
{
    // Base 0 reads a 0x, 0o or 0b prefix in either case and is otherwise decimal, and an explicit
    // base still accepts its own prefix. Bases 1, 36 and -1 parse nothing. Letters continue the
    // digits, so y is 34 in base 35, and in base 16 "0b101" is a plain hex number. An overflowing
    // decimal stops after 19 digits.
    check_ints<int64_t>(tq_timeline_string_to_int64, {
                                                         {"0x1F", 0, 4, 31}, // prefix with four characters
                                                         {"0x1", 0, 1, 0},   // too short for a prefix: just the 0
                                                         {"0xzz", 0, 0, 0},  // prefix without digits parses nothing
                                                         {"010", 0, 3, 10},  // a leading 0 is not octal
                                                         {"0o17", 0, 4, 15},
                                                         {"0B101", 0, 5, 5},
                                                         {"0b101", 16, 5, 0xb101},
                                                         {"0x10", 10, 1, 0},
                                                         {"0X1f", 16, 4, 31},
                                                         {"-0x10", 0, 5, -16},
                                                         {"+0o10", 8, 5, 8},
                                                         {"z", 35, 0, 0},
                                                         {"y", 35, 1, 34},
                                                         {"12", 1, 0, 0},
                                                         {"12", 36, 0, 0},
                                                         {"12", -1, 0, 0},
                                                         {"777", 8, 3, 511},
                                                         {"7a", 10, 1, 7},
                                                         {"-", 0, 0, 0},
                                                         {"9223372036854775807", 10, 19, INT64_MAX},
                                                         {"-9223372036854775808", 10, 20, INT64_MIN},
                                                         {"92233720368547758079", 10, 19, INT64_MAX},
                                                     });
}

// Each parser stops before the digit that would take the value out of its type, leaving that digit
// unconsumed. So "1289" as int8 gives 12 because 128 is above 127, and "-129" gives -12. An
// unsigned parser takes no minus sign.
TEST(TextInteger, RangeEndsTheNumber)
{
    check_ints<int8_t>(tq_timeline_string_to_int8, {{"-128", 10, 4, -128}, {"1289", 10, 2, 12}, {"-129", 10, 3, -12}});
    check_ints<uint8_t>(tq_timeline_string_to_uint8, {{"255", 10, 3, 255}, {"256", 10, 2, 25}, {"+7", 10, 2, 7}});
    check_ints<unsigned char>(tq_timeline_string_to_uchar, {{"200", 10, 2, 20}, {"127", 10, 3, 127}});
    check_ints<uint32_t>(tq_timeline_string_to_uint32, {{"-1", 10, 0, 0}, {"4294967295", 10, 10, UINT32_MAX}});
    check_ints<int16_t>(tq_timeline_string_to_int16, {{"-32768", 10, 6, -32768}, {"32768", 10, 4, 3276}});
    check_ints<uint64_t>(tq_timeline_string_to_uint64, {{"0xffffffffffffffff", 0, 18, UINT64_MAX},
                                                        {"18446744073709551616", 10, 19, 1844674407370955161u}});
    check_ints<int>(tq_timeline_string_to_int, {{"-2147483648", 0, 11, INT32_MIN}, {"2147483648", 0, 9, 214748364}});
    check_ints<char>(tq_timeline_string_to_char, {{"-0x80", 0, 5, (char)-128}});
    check_ints<unsigned short>(tq_timeline_string_to_ushort, {{"65536", 10, 4, 6553}});
}

TEST(TextInteger, NeverReadsPastLength)
{
    int64_t v = 0;
    // Only "0x" is inside the length, so there is no room for a prefix.
    EXPECT_EQ(tq_timeline_string_to_int64("0x1F", 2, 0, &v), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(tq_timeline_string_to_int64("1234", 3, 10, &v), 3);
    EXPECT_EQ(v, 123);
}

// double2 reads digits and one '.', with no sign and no exponent. Unlike the other parsers, it
// sets out to 0 when it consumes nothing, including for a null text.
TEST(TextDouble2, SimpleDecimals)
{
    const struct {
        const char *text;
        int consumed;
        double value;
    } cases[] = {{"1.25", 4, 1.25}, {"7x", 1, 7},   {"x", 0, 0},  {"-1", 0, 0},
                 {"3.", 2, 3},      {".5", 2, 0.5}, {"1e5", 1, 1}};
    for (const auto &c : cases) {
        exact_text t(c.text);
        double v = 99;
        EXPECT_EQ(tq_timeline_string_to_double2(t.data, (int)t.len, &v), c.consumed) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
    double v = 99;
    EXPECT_EQ(tq_timeline_string_to_double2(nullptr, 4, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST(TextLists, ReadsMagnitudesAndQuotients)
{
    double vals[8] = {};
    int consumed = -1;
    exact_text t(" 1 3/2 -4");
    // Items are separated by whitespace and each one becomes its magnitude, while a/b becomes the
    // quotient. So " 1 3/2 -4" gives 1, 1.5 and 4 and consumes all nine characters.
    EXPECT_EQ(tq_timeline_strtodarray(t.data, (int)t.len, '.', vals, 8, &consumed), 3);
    EXPECT_EQ(vals[0], 1);
    EXPECT_EQ(vals[1], 1.5);
    EXPECT_EQ(vals[2], 4);
    EXPECT_EQ(consumed, (int)t.len);

    // Capacity bounds what is counted, also without a destination.
    EXPECT_EQ(tq_timeline_strtodarray(t.data, (int)t.len, '.', nullptr, 2, &consumed), 2);
    // The two items end after " 1 3/2", six characters.
    EXPECT_EQ(consumed, 6);
    // A NUL inside the length ends the list; so does text that is no number.
    EXPECT_EQ(tq_timeline_strtodarray("1 2\0 3", 6, '.', vals, 8, nullptr), 2);
    EXPECT_EQ(tq_timeline_strtodarray("1 abc 3", 7, '.', vals, 8, &consumed), 1);
    // Only "1 " is consumed before the non-number.
    EXPECT_EQ(consumed, 2);

    int ivals[8] = {};
    exact_text ti("\t0x10 -3 7");
    // The integer reader gives 0 for -3.
    EXPECT_EQ(tq_timeline_strtoiarray(ti.data, (int)ti.len, ivals, 8, &consumed), 3);
    EXPECT_EQ(ivals[0], 16);
    EXPECT_EQ(ivals[1], 0);
    EXPECT_EQ(ivals[2], 7);
}

TEST(TextLists, MagnitudesDropTheSignOfZero)
{
    // A negative number that underflows to zero still reads and writes as plain zero, and a
    // quotient by a negative zero is a positive magnitude.
    double vals[2] = {1, 1};
    exact_text t("-1e-400 1/-1e-400");
    EXPECT_EQ(tq_timeline_strtodarray(t.data, (int)t.len, '.', vals, 2, nullptr), 2);
    EXPECT_EQ(vals[0], 0.0);
    EXPECT_FALSE(std::signbit(vals[0]));
    EXPECT_TRUE(std::isinf(vals[1]));
    EXPECT_FALSE(std::signbit(vals[1]));

    const double d[] = {-0.0, 2};
    char buf[32];
    // Each value is printed with six decimals and one space between values; -0.0 prints as
    // 0.000000.
    EXPECT_EQ(tq_timeline_darraytostr(buf, sizeof buf, '.', d, 2), 17);
    EXPECT_STREQ(buf, "0.000000 2.000000");
}

TEST(TextLists, WritesBoundedText)
{
    const double d[] = {1.5, -2000};
    char buf[64];
    // Returns the full length it needs however small the buffer is, and -2000 is written as
    // 1000.000000.
    EXPECT_EQ(tq_timeline_darraytostr(buf, sizeof buf, '.', d, 2), 20);
    EXPECT_STREQ(buf, "1.500000 1000.000000");
    EXPECT_EQ(tq_timeline_darraytostr(nullptr, 0, '.', d, 2), 20);
    char small[6];
    EXPECT_EQ(tq_timeline_darraytostr(small, sizeof small, '.', d, 2), 20);
    // A 6-byte buffer keeps five characters and the NUL.
    EXPECT_STREQ(small, "1.500");

    const int iv[] = {-5, 42, 5000};
    EXPECT_EQ(tq_timeline_iarraytostr(buf, sizeof buf, iv, 3), 9);
    // -5 prints as 0 and 5000 as 1000.
    EXPECT_STREQ(buf, "0 42 1000");
    EXPECT_EQ(tq_timeline_iarraytostr(small, 3, iv, 3), 9);
    EXPECT_STREQ(small, "0 ");
}

// A backslash escapes the next character, so an escaped / or . loses its meaning, but an escaped
// backslash escapes nothing after it. With no dot the extension is the whole name. It is NOT_FOUND
// for an empty name and empty after a trailing dot.
TEST(TextPaths, FilenameAndExtension)
{
    const struct {
        const char *path;
        int name_len;
        const char *name;
        int ext_len;
        const char *ext;
    } cases[] = {
        {"dir/sub/file.wav", 8, "file.wav", 3, "wav"},
        {"dir/a\\/b.x", 6, "a\\/b.x", 1, "x"}, // escaped '/' does not separate
        {"dir/a\\\\/b", 1, "b", 1, "b"},       // an escaped backslash does not escape the '/'
        {"noext", 5, "noext", 5, "noext"},
        {"dir/", 0, "", TQ_TIMELINE_ERR_NOT_FOUND, ""},
        {"a.b\\.c", 6, "a.b\\.c", 4, "b\\.c"}, // escaped '.' is not the extension's start
        {"file.", 5, "file.", 0, ""},
    };
    for (const auto &c : cases) {
        char buf[64] = "junk";
        EXPECT_EQ(tq_timeline_string_get_filename(c.path, buf, sizeof buf), c.name_len) << c.path;
        EXPECT_STREQ(buf, c.name) << c.path;
        strcpy(buf, "");
        EXPECT_EQ(tq_timeline_string_get_extension(c.path, buf, sizeof buf), c.ext_len) << c.path;
        // When the extension is not found, the buffer contents are not checked.
        if (c.ext_len >= 0) {
            EXPECT_STREQ(buf, c.ext) << c.path;
        }
    }
    char tiny[4];
    // A short buffer keeps what fits and returns that count, 3; a null buffer returns the full
    // name length, 8.
    EXPECT_EQ(tq_timeline_string_get_filename("a/longname", tiny, sizeof tiny), 3);
    EXPECT_STREQ(tiny, "lon");
    EXPECT_EQ(tq_timeline_string_get_filename("a/longname", nullptr, 0), 8);
}

TEST(TextStrings, CopiesAndComparisons)
{
    // dup and dupn return null for an empty result rather than an empty string.
    EXPECT_EQ(tq_timeline_string_dup(""), nullptr);
    char *d = tq_timeline_string_dup("abc");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "abc");
    free(d);
    d = tq_timeline_string_dupn("abcdef", 3);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "abc");
    free(d);
    EXPECT_EQ(tq_timeline_string_dupn("abc", 0), nullptr);
    EXPECT_EQ(tq_timeline_string_dupn("", 4), nullptr);

    char buf[4] = "zzz";
    // Copies at most size - 1 characters and returns the count copied. A null destination still
    // returns that count, and a null source writes an empty string.
    EXPECT_EQ(tq_timeline_string_copy(buf, "hello", sizeof buf), 3);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(tq_timeline_string_copy(nullptr, "hello", 4), 3);
    EXPECT_EQ(tq_timeline_string_copy(buf, nullptr, 4), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tq_timeline_string_copy(buf, "x", 0), 0);

    // Null compares equal to the empty string.
    EXPECT_EQ(tq_timeline_string_cmp_null(nullptr, ""), 0);
    EXPECT_EQ(tq_timeline_string_cmp_null("a", "b"), -1);
    EXPECT_EQ(tq_timeline_string_cmp_null("b", nullptr), 1);
    // Bytes compare as signed: 0x80 sorts before the terminator.
    EXPECT_EQ(tq_timeline_string_cmp_null("a", "a\x80"), 1);
    EXPECT_EQ(tq_timeline_string_cmpi_null("abc", "ABD"), -1);
    EXPECT_EQ(tq_timeline_string_cmpi_null("Linear", "LINEAR"), 0);
}

TEST(TextStrings, HashAndHexDump)
{
    // Same fold as the table's default hash, h * 65599 + byte; a null string hashes to 0 like the
    // empty one.
    EXPECT_EQ(tq_timeline_string_hash_sbdm(nullptr), 0u);
    EXPECT_EQ(tq_timeline_string_hash_sbdm(""), 0u);
    EXPECT_EQ(tq_timeline_string_hash_sbdm("a"), 97u);
    EXPECT_EQ(tq_timeline_string_hash_sbdm("ab"), 97u * 65599u + 98u);
    // Signed bytes: 0xff adds -1.
    EXPECT_EQ(tq_timeline_string_hash_sbdm("a\xff"), 97u * 65599u - 1u);

    const unsigned char bytes[] = {0x01, 0xab};
    char buf[16];
    // Bytes print as two hex digits separated by spaces. The return is the full length needed, so
    // a 4-byte buffer keeps "01 " but still reports 5.
    EXPECT_EQ(tq_timeline_bytestr(buf, 4, bytes, 2), 5);
    EXPECT_STREQ(buf, "01 ");
    EXPECT_EQ(tq_timeline_bytestr(buf, sizeof buf, bytes, 2), 5);
    EXPECT_STREQ(buf, "01 ab");
    EXPECT_EQ(tq_timeline_bytestr(nullptr, 0, bytes, 2), 5);
    EXPECT_EQ(tq_timeline_bytestr(buf, sizeof buf, bytes, 0), 0);
    EXPECT_STREQ(buf, "");
    // A null byte pointer prints "NULL", truncated here to "NU", and reports its 4 characters.
    EXPECT_EQ(tq_timeline_bytestr(buf, 3, nullptr, 2), 4);
    EXPECT_STREQ(buf, "NU");

    // Six decimals; a null buffer still reports the length, 9 for -1.000000.
    EXPECT_EQ(tq_timeline_double_to_string(buf, sizeof buf, 2.5), 8);
    EXPECT_STREQ(buf, "2.500000");
    EXPECT_EQ(tq_timeline_double_to_string(nullptr, 0, -1.0), 9);
}

} // namespace
