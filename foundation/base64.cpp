/*
 * Converts between bytes and base64 text. Decoding gathers up to four symbols at a time and writes
 * the bytes they carry; it stops at the first '=' or at the end of the text, and with out nullptr
 * it only counts those bytes. Encoding first works out its exact output length, including one
 * newline after each full line; with out nullptr it returns that length, and otherwise it needs
 * that much room plus a terminating NUL.
 */
#include "foundation/base64.h"

#include <climits>
#include <cstddef>

#include "foundation/status.h"

// Indexed by a 6-bit value 0..63; the encoder picks each output symbol from it.
const char TQ_TIMELINE_BASE64_ENCODE_TABLE_[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V',
    'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r',
    's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

#define X 255
// Maps each byte to its 6-bit value; 255 marks bytes the decoder rejects.
const uint8_t TQ_TIMELINE_BASE64_DECODE_TABLE_[256] = {
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0x00
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0x10
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  62, X,  X,  X,  63, // 0x20
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, X,  X,  X,  X,  X,  X,  // 0x30
    X,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, // 0x40
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, X,  X,  X,  X,  X,  // 0x50
    X,  26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, // 0x60
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, X,  X,  X,  X,  X,  // 0x70
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0x80
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0x90
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xa0
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xb0
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xc0
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xd0
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xe0
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  // 0xf0
};
#undef X

int tq_timeline_base64_decode(char *out, int out_size, const char *text, int text_len)
{
    if (text_len <= 0)
        return 0;
    if (text == nullptr)
        return TQ_TIMELINE_ERR_SERIALIZER;
    if (out_size < 0)
        out_size = 0;
    int pos = 0;
    int produced = 0;
    bool finished = false;
    while (!finished) {
        uint32_t group = 0;
        int symbols = 0;
        while (symbols < 4 && pos < text_len) {
            const unsigned char c = (unsigned char)text[pos++];
            // Control bytes, spaces and bytes from 0x80 up are skipped, so the newlines the
            // encoder inserts decode cleanly.
            if (c <= 0x20 || c >= 0x80)
                continue;
            // The first '=' ends decoding of the whole text, even if more symbols follow it.
            if (c == '=') {
                finished = true;
                break;
            }
            const uint8_t v = TQ_TIMELINE_BASE64_DECODE_TABLE_[c];
            if (v == 255)
                return TQ_TIMELINE_ERR_SERIALIZER;
            group = (group << 6) | v;
            symbols++;
        }
        if (pos >= text_len)
            finished = true;
        if (symbols == 0)
            break;
        // A single symbol carries only 6 bits, less than a byte.
        if (symbols == 1)
            return TQ_TIMELINE_ERR_SERIALIZER;
        // Left-align the symbols in 24 bits, most significant first.
        group <<= 6 * (4 - symbols);
        // n symbols carry 6n bits, enough for n-1 bytes. For example, 3 symbols hold 18 bits; the
        // shift by 6 fills 24, and bytes come from bits 23..16 and 15..8.
        const int bytes = symbols - 1;
        if (out != nullptr) {
            // Checked before each group is written, so nothing lands past out_size; bytes from
            // earlier groups stay in out.
            if (bytes > out_size - produced)
                return TQ_TIMELINE_ERR_OVERFLOW;
            for (int k = 0; k < bytes; k++)
                out[produced + k] = (char)((group >> (16 - 8 * k)) & 0xff);
        }
        produced += bytes;
    }
    return produced;
}

int tq_timeline_base64_encode(const void *data, int len, char *out, int out_size, int line_length)
{
    if (len < 0 || (data == nullptr && len > 0))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // Each started group of 3 input bytes becomes 4 symbols: len 4 gives 8.
    const int64_t symbols = ((int64_t)len + 2) / 3 * 4;
    // A newline follows every full line, including the last: 8 symbols with line_length 4 give 2
    // newlines, 10 in total.
    const int64_t breaks = line_length > 0 ? symbols / line_length : 0;
    const int64_t total = symbols + breaks;
    if (total > INT_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    if (out == nullptr)
        return (int)total;
    // Using >= keeps one byte for the NUL written at the end, which the returned count leaves out.
    if (total >= out_size)
        return TQ_TIMELINE_ERR_OVERFLOW;

    const unsigned char *in = (const unsigned char *)data;
    int64_t w = 0;
    int on_line = 0;
    auto put = [&](char c) {
        out[w++] = c;
        if (line_length > 0 && ++on_line == line_length) {
            out[w++] = '\n';
            on_line = 0;
        }
    };
    for (int i = 0; i < len; i += 3) {
        const int left = len - i;
        const uint32_t group =
            (uint32_t)in[i] << 16 | (left > 1 ? (uint32_t)in[i + 1] << 8 : 0) | (left > 2 ? (uint32_t)in[i + 2] : 0);
        put(TQ_TIMELINE_BASE64_ENCODE_TABLE_[(group >> 18) & 63]);
        put(TQ_TIMELINE_BASE64_ENCODE_TABLE_[(group >> 12) & 63]);
        // A short final group is padded with '=' to four symbols.
        put(left > 1 ? TQ_TIMELINE_BASE64_ENCODE_TABLE_[(group >> 6) & 63] : '=');
        put(left > 2 ? TQ_TIMELINE_BASE64_ENCODE_TABLE_[group & 63] : '=');
    }
    out[w] = '\0';
    return (int)w;
}
