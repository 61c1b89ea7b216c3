// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/') and '=' as padding.
#ifndef TQ_FOUNDATION_BASE64_H
#define TQ_FOUNDATION_BASE64_H

#include <cstdint>

// The 64 symbols in value order.
extern const char TQ_TIMELINE_BASE64_ENCODE_TABLE_[64];
// Each byte's symbol value, 255 for bytes outside the alphabet.
extern const uint8_t TQ_TIMELINE_BASE64_DECODE_TABLE_[256];

// Decodes text_len bytes of text into out (or only counts with out nullptr). Control
// characters, blanks, line ends and bytes 0x80-0xFF are skipped; the first '=' ends the
// decoding. The number of bytes decoded; -40 for a byte outside the alphabet or a group of
// a single symbol (or nullptr text); -4 when a group does not fit within out_size.
int tq_timeline_base64_decode(char *out, int out_size, const char *text, int text_len);

// Encodes len bytes of data, padding the last group with '='. With line_length > 0 a line
// feed follows every line_length characters. With out set, everything and a terminating
// NUL must fit within out_size. The characters produced (NUL not counted), -4 when they do
// not fit (or would pass the largest int), -20 for nullptr data with len > 0 or len < 0.
int tq_timeline_base64_encode(const void *data, int len, char *out, int out_size, int line_length);

#endif
