// Text helpers: nullptr-tolerant comparison, heap and bounded copies, path splitting, the
// string hash, length-bounded number parsers, blank-separated number lists and hexadecimal
// dumps.
//
// Every parser takes a (text, length) pair, never needs a NUL inside that length and never
// looks at a character at or beyond it. It returns the number of characters consumed,
// counted from the start of the text (sign and prefix included), 0 when nothing could be
// parsed, and writes its out argument (which may be nullptr) only when it consumed something;
// the simple decimal parser writes it in every case. Lengths above 2147483647 count as
// 2147483647. Nothing here allocates except the two dup helpers, and nothing logs.
#ifndef TQ_FOUNDATION_TEXT_H
#define TQ_FOUNDATION_TEXT_H

#include <cstddef>
#include <cstdint>

// The separator and escape characters of the path helpers: '/' and '\\'.
char tq_timeline_string_get_dir_sep(void);
char tq_timeline_string_get_escape_char(void);

// A heap copy of s (free it with free), nullptr when s is nullptr or empty or memory runs out.
// At most 2147483647 characters are copied.
char *tq_timeline_string_dup(const char *s);
// A heap copy of at most n characters of s, stopping at a NUL; nullptr when n <= 0, s is nullptr,
// the copy would be empty, or memory runs out.
char *tq_timeline_string_dupn(const char *s, int n);
// Copies src into dst up to size - 1 characters or the NUL and always terminates dst;
// returns the characters copied. size <= 0: 0, nothing written. src nullptr: dst becomes the
// empty text, 0. dst nullptr: the number that would be copied.
int tq_timeline_string_copy(char *dst, const char *src, int size);

// -1, 0 or 1, comparing bytes as signed values; nullptr counts as the empty text.
int tq_timeline_string_cmp_null(const char *a, const char *b);
// As tq_timeline_string_cmp_null with a-z folded to A-Z first.
int tq_timeline_string_cmpi_null(const char *a, const char *b);

// h = h * 65599 + c over the characters (signed bytes) in 32-bit arithmetic; 0 for nullptr.
uint32_t tq_timeline_string_hash_sbdm(const char *s);

// The text after the last unescaped '/' of path (a backslash toggles an escape state, any
// other character clears it). Returns the file name's length; when size is not 0, copies
// min(length, size - 1) characters into dst, terminates them and returns that count.
int tq_timeline_string_get_filename(const char *path, char *dst, size_t size);
// The text after the last unescaped '.' of the file name (cut to 1023 characters), or the
// whole file name when it has none; returned and copied like the file name. -3 when the
// file name is empty.
int tq_timeline_string_get_extension(const char *path, char *dst, size_t size);

// data as lower-case hexadecimal pairs separated by single blanks, written as far as size
// allows and always terminated within size. Returns the full length 3 * count - 1 (0 for
// count <= 0); with buf nullptr only the length. data nullptr writes as much of "nullptr" as fits
// and returns 4.
int tq_timeline_bytestr(char *buf, int size, const unsigned char *data, int count);
// x formatted with "%f" into buf (when buf is set and size > 0); the length "%f" produces.
int tq_timeline_double_to_string(char *buf, int size, double x);

// Decimal numbers: optional sign, digits, the caller's decimal character and fraction
// digits, and an exponent ('e' or 'E', optional sign, digits) that belongs to the number
// only when a digit follows. Computed digit by digit, not by the C library.
int tq_timeline_string_to_double(const char *text, unsigned len, char decimal, double *out);
int tq_timeline_string_to_float(const char *text, unsigned len, char decimal, float *out);

// Integers in base 2..35, or base 0 (10 unless a prefix says otherwise). Signed members
// accept '+' or '-', unsigned members only '+'. A "0x", "0o" or "0b" prefix (either case)
// is recognised only when at least four characters remain after the sign. The number ends
// before the first digit that would take it outside the type's range.
int tq_timeline_string_to_uchar(const char *text, unsigned len, int base, unsigned char *out); // 0..127
int tq_timeline_string_to_char(const char *text, unsigned len, int base, char *out);
int tq_timeline_string_to_ushort(const char *text, unsigned len, int base, unsigned short *out);
int tq_timeline_string_to_short(const char *text, unsigned len, int base, short *out);
int tq_timeline_string_to_uint(const char *text, unsigned len, int base, unsigned int *out);
int tq_timeline_string_to_int(const char *text, unsigned len, int base, int *out);
int tq_timeline_string_to_ulong(const char *text, unsigned len, int base, unsigned long *out);
int tq_timeline_string_to_long(const char *text, unsigned len, int base, long *out);
int tq_timeline_string_to_ulonglong(const char *text, unsigned len, int base, unsigned long long *out);
int tq_timeline_string_to_longlong(const char *text, unsigned len, int base, long long *out);
int tq_timeline_string_to_uint8(const char *text, unsigned len, int base, uint8_t *out);
int tq_timeline_string_to_int8(const char *text, unsigned len, int base, int8_t *out);
int tq_timeline_string_to_uint16(const char *text, unsigned len, int base, uint16_t *out);
int tq_timeline_string_to_int16(const char *text, unsigned len, int base, int16_t *out);
int tq_timeline_string_to_uint32(const char *text, unsigned len, int base, uint32_t *out);
int tq_timeline_string_to_int32(const char *text, unsigned len, int base, int32_t *out);
int tq_timeline_string_to_uint64(const char *text, unsigned len, int base, uint64_t *out);
int tq_timeline_string_to_int64(const char *text, unsigned len, int base, int64_t *out);

// Plain decimals: digits, then optionally '.' and fraction digits; no sign, no exponent.
// nullptr text or len <= 0 consumes nothing. The value (0 when nothing was read) is written to
// out in every case.
int tq_timeline_string_to_double2(const char *text, int len, double *out);

// Blank-separated number lists. Reading skips bytes 1..32 between numbers, keeps each
// number's magnitude and accepts "a/b" as a quotient; at most capacity entries are counted
// (and stored when values is set). The final position goes to consumed (when set); the
// count is returned. The int form reads base 0, has no quotient and stores negatives as 0.
int tq_timeline_strtodarray(const char *text, int len, char decimal, double *values, int capacity, int *consumed);
int tq_timeline_strtoiarray(const char *text, int len, int *values, int capacity, int *consumed);
// Writing: "%f" of each magnitude (at most 1000.0) or "%d" of each value limited to
// 0..1000, separated by one blank. As much as fits in size is written and terminated; the
// full length is returned (only the length with buf nullptr). decimal is not used.
int tq_timeline_darraytostr(char *buf, int size, char decimal, const double *values, int count);
int tq_timeline_iarraytostr(char *buf, int size, const int *values, int count);

#endif
