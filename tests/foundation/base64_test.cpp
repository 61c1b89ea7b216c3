/*
 * Checks the base64 decoder and encoder against fixed vectors, destination limits and round trips.
 * The decode helper calls tq_timeline_base64_decode into a vector and turns a positive result into
 * a string, so each case compares both the returned count or error code and the bytes. Every
 * vector is run again with a null destination and size 0, and that counting call must return the
 * same result. The encoder tests fill the destination with 'x' first, so the written length and
 * the terminator after it can be checked.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

// Returns an empty string for an error code and for a result of 0 alike; only *result tells them
// apart.
std::string decode(const std::string &text, int *result, int out_size = 64)
{
    std::vector<char> out((size_t)out_size + 1);
    *result = tq_timeline_base64_decode(out.data(), out_size, text.data(), (int)text.size());
    return *result > 0 ? std::string(out.data(), (size_t)*result) : std::string();
}

// "TWE" decodes to two bytes without padding, a lone 'T' is an error whether or not '=' follows,
// and decoding stops at the first '=' even when more valid text follows.
TEST(Base64Decode, Vectors)
{
    const struct {
        std::string text;
        int result;
        std::string bytes;
    } cases[] = {
        {"TWFu", 3, "Man"},
        {"TWE=", 2, "Ma"},
        {"TQ==", 1, "M"},
        {"TWE", 2, "Ma"},                       // padding may be left out
        {"T=", TQ_TIMELINE_ERR_SERIALIZER, ""}, // a lone symbol is no byte
        {"T", TQ_TIMELINE_ERR_SERIALIZER, ""},
        {"TW*u", TQ_TIMELINE_ERR_SERIALIZER, ""}, // outside the alphabet
        {" T\tW\r\nF u\n", 3, "Man"},             // blanks and line ends are skipped
        {"TQ==TWFu", 1, "M"},                     // the first '=' ends everything
        {"TWFu\x80\xff", 3, "Man"},               // high bytes are skipped
        {"", 0, ""},
        {"SGVsbG8sIHdvcmxkIQ==", 13, "Hello, world!"},
        {std::string("TW\0Fu", 5), 3, "Man"}, // a NUL inside the length is skipped too
    };
    for (const auto &c : cases) {
        int r = 0;
        const std::string got = decode(c.text, &r);
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(got, c.bytes) << c.text;
        // Counting without a destination agrees.
        EXPECT_EQ(tq_timeline_base64_decode(nullptr, 0, c.text.data(), (int)c.text.size()), c.result) << c.text;
    }
}

// "TWFu" decodes to 3 bytes, so a limit of 2 overflows and 3 fits exactly; "TWFuTQ==" needs 4
// bytes and overflows at 3.
TEST(Base64Decode, OutBufferBounds)
{
    int r = 0;
    decode("TWFu", &r, 2);
    EXPECT_EQ(r, TQ_TIMELINE_ERR_OVERFLOW);
    decode("TWFu", &r, 3);
    EXPECT_EQ(r, 3);
    decode("TWFuTQ==", &r, 3);
    EXPECT_EQ(r, TQ_TIMELINE_ERR_OVERFLOW);
    // The length of 2 covers only "TW", whose 12 bits yield one whole byte.
    EXPECT_EQ(tq_timeline_base64_decode(nullptr, 0, "TWFu", 2), 1); // only "TW" is inside the length
}

// A newline follows every full line of line_length characters, the last included ("Man" at 4 gives
// "TWFu\n"), but not a shorter last line ("Hello" at 3 ends in "8="); 0 means no breaks.
TEST(Base64Encode, VectorsAndLineBreaks)
{
    const struct {
        std::string bytes;
        int line_length;
        std::string text;
    } cases[] = {
        {"Man", 0, "TWFu"},
        {"Man", 2, "TW\nFu\n"},
        {"Man", 4, "TWFu\n"},
        {"Man", 5, "TWFu"},
        {"Ma", 0, "TWE="},
        {"M", 0, "TQ=="},
        {"", 0, ""},
        {"Hello", 3, "SGV\nsbG\n8="},
        {std::string("\0\xff\xfe", 3), 0, "AP/+"},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        const int n = tq_timeline_base64_encode(c.bytes.data(), (int)c.bytes.size(), out, sizeof out, c.line_length);
        ASSERT_EQ(n, (int)c.text.size()) << c.bytes;
        EXPECT_EQ(std::string(out, (size_t)n), c.text);
        // The terminator is written just past the returned count, which does not include it.
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(tq_timeline_base64_encode(c.bytes.data(), (int)c.bytes.size(), nullptr, 0, c.line_length), n);
    }
}

TEST(Base64Encode, BoundsAndRoundTrip)
{
    char out[8];
    // Four characters need five bytes with the terminator.
    EXPECT_EQ(tq_timeline_base64_encode("Man", 3, out, 4, 0), TQ_TIMELINE_ERR_OVERFLOW);
    EXPECT_EQ(tq_timeline_base64_encode("Man", 3, out, 5, 0), 4);
    // A null source with a positive length and a negative length are both rejected as invalid
    // values.
    EXPECT_EQ(tq_timeline_base64_encode(nullptr, 3, out, 8, 0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_base64_encode("x", -1, out, 8, 0), TQ_TIMELINE_ERR_INVALID_VALUE);

    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 37 + 11);
    for (int len : {0, 1, 2, 3, 4, 5, 998, 999, 1000}) {
        for (int line : {0, 1, 7, 76}) {
            // 1000 bytes give 1336 characters; at line length 1 each is followed by a newline,
            // 2672 in all, which 4000 holds with room for the terminator.
            std::vector<char> text(4000);
            const int n = tq_timeline_base64_encode(data.data(), len, text.data(), (int)text.size(), line);
            ASSERT_GE(n, 0);
            std::vector<char> back((size_t)len + 1);
            // The decode limit is exactly len, so the newlines must be skipped and the bytes must
            // fit with none to spare.
            EXPECT_EQ(tq_timeline_base64_decode(back.data(), len, text.data(), n), len) << len << " " << line;
            EXPECT_EQ(memcmp(back.data(), data.data(), (size_t)len), 0);
        }
    }
}

} // namespace
