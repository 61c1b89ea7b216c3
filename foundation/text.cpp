/*
 * Bounded string helpers: copies and duplicates, null-tolerant comparisons, a 65599 multiplicative
 * hash, path splitting on unescaped separators, hex dumps, number parsing and number-list
 * conversion. The parsers read at most an explicit length, stop where their number ends and return
 * how many characters they consumed, 0 when none. All integer forms share parse_integer with
 * per-type limits, the double and float forms share parse_real, and the list parsers call those
 * parsers for each number. The hex and list writers follow snprintf: they write at most size - 1
 * characters plus a NUL and return the full length.
 */
#include "foundation/text.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/status.h"

namespace {

// INT_MAX, so that lengths scanned under this bound fit the int results the functions return.
constexpr unsigned kMaxLen = 2147483647u;

unsigned clamp_len(unsigned len)
{
    return len > kMaxLen ? kMaxLen : len;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The worth of c as a digit in bases up to 36, or 99 for anything else.
int digit_worth(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is above every base parse_integer accepts, so any other character ends the digits.
    return 99;
}

// Length of s up to its NUL, never past max.
size_t bounded_len(const char *s, size_t max)
{
    // A nullptr string counts as length 0; strnlen keeps the scan inside max even when there is no
    // NUL.
    return s ? strnlen(s, max) : 0;
}

// Where the part after the last unescaped sep begins, scanning s[0..n).
size_t after_last_unescaped(const char *s, size_t n, char sep)
{
    // A backslash escapes the next character, and two backslashes cancel out. In a\/b/c the first
    // slash is escaped, so the part starts at c; in a\\/b the slash counts, so the part is b.
    size_t start = 0;
    bool escaped = false;
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        if (c == '\\') {
            escaped = !escaped;
            continue;
        }
        if (c == sep && !escaped)
            start = i + 1;
        escaped = false;
    }
    return start;
}

// Copies min(n, size - 1) characters of s to dst when size is not 0; that count, or n.
int copy_part(const char *s, size_t n, char *dst, size_t size)
{
    // With size 0 nothing is written and the full n is returned as a length query. Otherwise the
    // result is the number of characters actually copied, and a nullptr dst only measures.
    if (size == 0)
        return (int)n;
    if (n > size - 1)
        n = size - 1;
    if (dst) {
        memcpy(dst, s, n);
        dst[n] = '\0';
    }
    return (int)n;
}

// The digit-by-digit decimal parser shared by the double and float forms: the arithmetic
// runs in T so that single precision rounds the same way at every step.
template <typename T>
int parse_real(const char *text, unsigned len, char decimal, T *out)
{
    if (text == nullptr)
        return 0;
    const unsigned end = clamp_len(len);
    unsigned i = 0;
    // The sign is folded into each digit's contribution (and into scale below), so the value
    // accumulates already signed and is never negated at the end.
    T sign = 1;
    if (end > 0 && (text[0] == '-' || text[0] == '+')) {
        sign = text[0] == '-' ? -1 : 1;
        i = 1;
    }
    // At least one digit or the decimal character must follow the optional sign; otherwise nothing
    // is consumed and 0 is returned.
    if (i >= end || (!is_digit(text[i]) && text[i] != decimal))
        return 0;

    T value = 0;
    for (; i < end && is_digit(text[i]); i++)
        value = value * 10 + (T)(text[i] - '0') * sign;
    if (i < end && text[i] == decimal) {
        i++;
        // Each fraction digit adds at a tenfold smaller scale. For -1.5 the value is -1 after the
        // integer part, and scale -0.1 then makes it -1.5.
        T scale = sign;
        for (; i < end && is_digit(text[i]); i++) {
            scale = scale / 10;
            value = value + (T)(text[i] - '0') * scale;
        }
    }
    // An exponent is consumed only when a digit follows e and its optional sign; in 2e or 2e+ the
    // e is left unread and 1 is returned.
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        unsigned j = i + 1;
        bool negative = false;
        if (j < end && (text[j] == '+' || text[j] == '-')) {
            negative = text[j] == '-';
            j++;
        }
        if (j < end && is_digit(text[j])) {
            int64_t exponent = 0;
            for (; j < end && is_digit(text[j]); j++) {
                const int64_t next = exponent * 10 + (text[j] - '0');
                // Digits that would push the exponent past INT_MAX are left unconsumed, because i
                // takes j at the break.
                if (next > INT_MAX)
                    break;
                exponent = next;
            }
            i = j;
            // Repeated scaling as the digits dictate; once the value is 0 or infinite no
            // further step can change it, which bounds the loop by the type's range.
            const T factor = negative ? (T)0.1 : (T)10;
            for (int64_t k = 0; k < exponent; k++) {
                if (value == 0 || !std::isfinite(value))
                    break;
                value *= factor;
            }
        }
    }
    if (out)
        *out = value;
    // The count of characters consumed: -1.5e2 yields -150 and 6.
    return (int)i;
}

// The integer family: magnitudes accumulate in 128 bits against the member's limit, so the
// minimum of a signed type is reachable and nothing can overflow on the way.
template <typename T>
int parse_integer(const char *text, unsigned len, int base, T *out, unsigned __int128 max_pos,
                  unsigned __int128 max_neg)
{
    if (text == nullptr)
        return 0;
    const unsigned end = clamp_len(len);
    // Base 0 takes the base from a 0x, 0o or 0b prefix and otherwise means 10; explicit bases run
    // from 2 to 35.
    if (base != 0 && (base < 2 || base > 35))
        return 0;
    unsigned i = 0;
    bool negative = false;
    // A minus sign is accepted only when max_neg is non-zero, and parse_unsigned always passes 0,
    // so the unsigned forms return 0 for -5.
    if (end > 0 && (text[0] == '+' || (max_neg > 0 && text[0] == '-'))) {
        negative = text[0] == '-';
        i = 1;
    }
    // A prefix counts only when at least two characters follow it and it agrees with any explicit
    // base. 0x1F switches to 16 and skips two characters; with base 10 the same text reads as 0
    // and stops at the x.
    if ((uint64_t)i + 3 < end && text[i] == '0') {
        const char p = text[i + 1];
        int switched = 0;
        if ((p == 'x' || p == 'X') && (base == 0 || base == 16))
            switched = 16;
        else if ((p == 'o' || p == 'O') && (base == 0 || base == 8))
            switched = 8;
        else if ((p == 'b' || p == 'B') && (base == 0 || base == 2))
            switched = 2;
        if (switched) {
            base = switched;
            i += 2;
        }
    }
    if (base == 0)
        base = 10;

    // Parsing stops before the digit that would pass the limit and keeps what came before: for
    // uint8_t, 300 yields 30 with 2 characters consumed.
    const unsigned __int128 limit = negative ? max_neg : max_pos;
    unsigned __int128 mag = 0;
    const unsigned first = i;
    for (; i < end; i++) {
        const int d = digit_worth(text[i]);
        if (d >= base)
            break;
        const unsigned __int128 next = mag * (unsigned)base + (unsigned)d;
        if (next > limit)
            break;
        mag = next;
    }
    // When no digit was read, nothing counts as consumed, not even a sign or prefix already
    // passed.
    if (i == first)
        return 0;
    if (out) {
        // mag is at most max_neg here, so negating in 128 bits and converting gives the exact
        // minimum, for example -128 into int8_t.
        if (negative)
            *out = (T)(-(__int128)mag);
        else
            *out = (T)mag;
    }
    return (int)i;
}

template <typename T>
int parse_unsigned(const char *text, unsigned len, int base, T *out, uint64_t max)
{
    return parse_integer<T>(text, len, base, out, max, 0);
}

template <typename T>
int parse_signed(const char *text, unsigned len, int base, T *out, int64_t min, int64_t max)
{
    // The minimum's magnitude is formed in 128 bits, so 2^63 for INT64_MIN is representable as the
    // negative limit.
    return parse_integer<T>(text, len, base, out, (unsigned __int128)max, (unsigned __int128)(-(__int128)min));
}

} // namespace

char tq_timeline_string_get_dir_sep(void)
{
    return '/';
}

char tq_timeline_string_get_escape_char(void)
{
    return '\\';
}

char *tq_timeline_string_dup(const char *s)
{
    // Both nullptr and empty strings yield nullptr rather than an empty copy; longer strings are
    // cut at kMaxLen characters.
    const size_t n = bounded_len(s, kMaxLen);
    if (n == 0)
        return nullptr;
    char *copy = (char *)malloc(n + 1);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

char *tq_timeline_string_dupn(const char *s, int n)
{
    // Copies up to n characters or up to the first NUL, whichever comes first. An n of 0 or below,
    // a nullptr s or an empty s yields nullptr.
    if (n <= 0)
        return nullptr;
    const size_t len = bounded_len(s, (size_t)n);
    if (len == 0)
        return nullptr;
    char *copy = (char *)malloc(len + 1);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

int tq_timeline_string_copy(char *dst, const char *src, int size)
{
    // A size of 0 or below writes nothing; a nullptr src still leaves dst as an empty string.
    if (size <= 0)
        return 0;
    if (src == nullptr) {
        if (dst)
            dst[0] = '\0';
        return 0;
    }
    // At most size - 1 characters are read, so src need not end within that span and the copy
    // always fits with its NUL. The result is the number copied, not the full length of src.
    const size_t n = strnlen(src, (size_t)size - 1);
    if (dst) {
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return (int)n;
}

int tq_timeline_string_cmp_null(const char *a, const char *b)
{
    // nullptr compares equal to the empty string.
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (unsigned i = 0; i < kMaxLen; i++) {
        // Bytes compare as signed char, so characters at or above 0x80 sort before ASCII; the
        // result is only ever -1, 0 or 1.
        const signed char ca = (signed char)a[i];
        const signed char cb = (signed char)b[i];
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

int tq_timeline_string_cmpi_null(const char *a, const char *b)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (unsigned i = 0; i < kMaxLen; i++) {
        signed char ca = (signed char)a[i];
        signed char cb = (signed char)b[i];
        // Only ASCII a to z fold, and they fold to upper case, so _ (95) sorts after every letter.
        if (ca >= 'a' && ca <= 'z')
            ca = (signed char)(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = (signed char)(cb - 'a' + 'A');
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

uint32_t tq_timeline_string_hash_sbdm(const char *s)
{
    // nullptr hashes to 0. For example, ab gives 97 x 65599 + 98 = 6363201, with 32-bit
    // wrap-around on longer keys.
    if (s == nullptr)
        return 0;
    uint32_t h = 0;
    for (; *s; s++)
        h = h * 65599u + (uint32_t)(int32_t)(signed char)*s;
    return h;
}

int tq_timeline_string_get_filename(const char *path, char *dst, size_t size)
{
    const size_t n = bounded_len(path, kMaxLen);
    // The name is whatever follows the last unescaped slash, or the whole path when there is none;
    // a nullptr path gives an empty name and 0.
    const size_t start = after_last_unescaped(path, n, '/');
    return copy_part(path ? path + start : "", n - start, dst, size);
}

int tq_timeline_string_get_extension(const char *path, char *dst, size_t size)
{
    // The name goes through a 1024-byte buffer, so names longer than 1023 characters are cut
    // before the dot search.
    char name[1024];
    const int n = tq_timeline_string_get_filename(path, name, sizeof name);
    if (n <= 0)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Without an unescaped dot, start stays 0 and the whole name comes back: dir/a.tar.gz gives
    // gz, and readme gives readme.
    const size_t start = after_last_unescaped(name, (size_t)n, '.');
    return copy_part(name + start, (size_t)n - start, dst, size);
}

int tq_timeline_bytestr(char *buf, int size, const unsigned char *data, int count)
{
    static const char digits[] = "0123456789abcdef";
    // A nullptr data is rendered as the text NULL, whose length is 4.
    if (data == nullptr) {
        if (buf && size > 0)
            tq_timeline_string_copy(buf, "NULL", size);
        return 4;
    }
    // Two hex digits per byte with single spaces between and no trailing space: bytes ab and 01
    // give ab 01, 2 x 3 - 1 = 5 characters. The count is computed in 64 bits so it cannot
    // overflow.
    const int64_t full = count <= 0 ? 0 : (int64_t)count * 3 - 1;
    if (buf && size > 0) {
        // Characters that fit before the terminator.
        const int64_t room = full < size - 1 ? full : size - 1;
        for (int64_t k = 0; k < room; k++) {
            // Position k belongs to byte k / 3, and k % 3 selects the high nibble, the low nibble
            // or the separator.
            const int64_t byte = k / 3;
            const int64_t pos = k % 3;
            buf[k] = pos == 0 ? digits[data[byte] >> 4] : pos == 1 ? digits[data[byte] & 15] : ' ';
        }
        buf[room] = '\0';
    }
    // As with snprintf, the full length is returned even when buf held less, capped at INT_MAX.
    return full > INT_MAX ? INT_MAX : (int)full;
}

int tq_timeline_double_to_string(char *buf, int size, double x)
{
    // With no usable buffer, snprintf only measures the %f text.
    if (buf && size > 0)
        return snprintf(buf, (size_t)size, "%f", x);
    return snprintf(nullptr, 0, "%f", x);
}

int tq_timeline_string_to_double(const char *text, unsigned len, char decimal, double *out)
{
    return parse_real<double>(text, len, decimal, out);
}

int tq_timeline_string_to_float(const char *text, unsigned len, char decimal, float *out)
{
    return parse_real<float>(text, len, decimal, out);
}

int tq_timeline_string_to_uchar(const char *text, unsigned len, int base, unsigned char *out)
{
    return parse_unsigned(text, len, base, out, 127);
}

int tq_timeline_string_to_char(const char *text, unsigned len, int base, char *out)
{
    return parse_signed(text, len, base, out, -128, 127);
}

int tq_timeline_string_to_ushort(const char *text, unsigned len, int base, unsigned short *out)
{
    return parse_unsigned(text, len, base, out, 65535);
}

int tq_timeline_string_to_short(const char *text, unsigned len, int base, short *out)
{
    return parse_signed(text, len, base, out, -32768, 32767);
}

int tq_timeline_string_to_uint(const char *text, unsigned len, int base, unsigned int *out)
{
    return parse_unsigned(text, len, base, out, UINT32_MAX);
}

int tq_timeline_string_to_int(const char *text, unsigned len, int base, int *out)
{
    return parse_signed(text, len, base, out, INT32_MIN, INT32_MAX);
}

int tq_timeline_string_to_ulong(const char *text, unsigned len, int base, unsigned long *out)
{
    return parse_unsigned(text, len, base, out, UINT64_MAX);
}

int tq_timeline_string_to_long(const char *text, unsigned len, int base, long *out)
{
    return parse_signed(text, len, base, out, INT64_MIN, INT64_MAX);
}

int tq_timeline_string_to_ulonglong(const char *text, unsigned len, int base, unsigned long long *out)
{
    return parse_unsigned(text, len, base, out, UINT64_MAX);
}

int tq_timeline_string_to_longlong(const char *text, unsigned len, int base, long long *out)
{
    return parse_signed(text, len, base, out, INT64_MIN, INT64_MAX);
}

int tq_timeline_string_to_uint8(const char *text, unsigned len, int base, uint8_t *out)
{
    return parse_unsigned(text, len, base, out, UINT8_MAX);
}

int tq_timeline_string_to_int8(const char *text, unsigned len, int base, int8_t *out)
{
    return parse_signed(text, len, base, out, INT8_MIN, INT8_MAX);
}

int tq_timeline_string_to_uint16(const char *text, unsigned len, int base, uint16_t *out)
{
    return parse_unsigned(text, len, base, out, UINT16_MAX);
}

int tq_timeline_string_to_int16(const char *text, unsigned len, int base, int16_t *out)
{
    return parse_signed(text, len, base, out, INT16_MIN, INT16_MAX);
}

int tq_timeline_string_to_uint32(const char *text, unsigned len, int base, uint32_t *out)
{
    return parse_unsigned(text, len, base, out, UINT32_MAX);
}

int tq_timeline_string_to_int32(const char *text, unsigned len, int base, int32_t *out)
{
    return parse_signed(text, len, base, out, INT32_MIN, INT32_MAX);
}

int tq_timeline_string_to_uint64(const char *text, unsigned len, int base, uint64_t *out)
{
    return parse_unsigned(text, len, base, out, UINT64_MAX);
}

int tq_timeline_string_to_int64(const char *text, unsigned len, int base, int64_t *out)
{
    return parse_signed(text, len, base, out, INT64_MIN, INT64_MAX);
}

int tq_timeline_string_to_double2(const char *text, int len, double *out)
{
    // A plain parser with no sign, no exponent and . as its only decimal; a nullptr text or a len
    // of 0 or below stores 0 and returns 0.
    double value = 0;
    int i = 0;
    if (text != nullptr && len > 0) {
        for (; i < len && is_digit(text[i]); i++)
            value = value * 10 + (text[i] - '0');
        if (i < len && text[i] == '.') {
            i++;
            double scale = 1;
            for (; i < len && is_digit(text[i]); i++) {
                scale /= 10;
                value += (text[i] - '0') * scale;
            }
        }
    }
    if (out)
        *out = value;
    return i;
}

int tq_timeline_strtodarray(const char *text, int len, char decimal, double *values, int capacity, int *consumed)
{
    int pos = 0;
    int count = 0;
    if (text != nullptr && len > 0) {
        // Stops at len, a NUL, capacity, or text that is not a number; consumed then includes any
        // separators skipped just before the failure.
        while (pos < len && text[pos] != '\0' && count < capacity) {
            // Bytes 1 to 32 (space and control characters) separate the numbers.
            while (pos < len && text[pos] >= 1 && text[pos] <= 32)
                pos++;
            double a = 0;
            int n = tq_timeline_string_to_double(text + pos, (unsigned)(len - pos), decimal, &a);
            if (n == 0)
                break;
            pos += n;
            double entry = std::fabs(a);
            // a/b becomes one entry built from absolute values: 1.5 3/4 yields 1.5 and 0.75 with 7
            // characters consumed. A / whose denominator fails ends the list with the / already
            // counted.
            if (pos < len && text[pos] == '/') {
                pos++;
                double b = 0;
                n = tq_timeline_string_to_double(text + pos, (unsigned)(len - pos), decimal, &b);
                if (n == 0)
                    break;
                pos += n;
                entry = entry / std::fabs(b);
            }
            // A nullptr values only counts the numbers, still bounded by capacity.
            if (values)
                values[count] = entry;
            count++;
        }
    }
    if (consumed)
        *consumed = pos;
    return count;
}

int tq_timeline_strtoiarray(const char *text, int len, int *values, int capacity, int *consumed)
{
    int pos = 0;
    int count = 0;
    if (text != nullptr && len > 0) {
        while (pos < len && text[pos] != '\0' && count < capacity) {
            while (pos < len && text[pos] >= 1 && text[pos] <= 32)
                pos++;
            int v = 0;
            // Base 0 lets each number carry a 0x, 0o or 0b prefix; negative numbers are stored as
            // 0.
            const int n = tq_timeline_string_to_int(text + pos, (unsigned)(len - pos), 0, &v);
            if (n == 0)
                break;
            pos += n;
            if (values)
                values[count] = v < 0 ? 0 : v;
            count++;
        }
    }
    if (consumed)
        *consumed = pos;
    return count;
}

namespace {

// Appends piece to buf as far as size allows; total tracks the full length.
void append_bounded(char *buf, int size, int64_t *total, const char *piece, int n)
{
    // Once total reaches size - 1, nothing more is copied. No NUL is written here; finish_bounded
    // places it after the last piece.
    if (buf && size > 0 && *total < size - 1) {
        const int64_t room = size - 1 - *total;
        const int64_t take = n < room ? n : room;
        memcpy(buf + *total, piece, (size_t)take);
    }
    *total += n;
}

void finish_bounded(char *buf, int size, int64_t total)
{
    if (buf && size > 0)
        buf[total < size - 1 ? total : size - 1] = '\0';
}

} // namespace

int tq_timeline_darraytostr(char *buf, int size, char decimal, const double *values, int count)
{
    (void)decimal;
    int64_t total = 0;
    for (int k = 0; values != nullptr && k < count; k++) {
        // fabs also clears the sign of -0 (and of a negative NaN).
        double v = std::fabs(values[k]);
        // Values print as absolute numbers capped at 1000, which keeps each finite piece well
        // inside 64 bytes: 0.5 and 2000 give 0.500000 1000.000000.
        if (v > 1000.0)
            v = 1000.0;
        char piece[64];
        int n = snprintf(piece, sizeof piece, k == 0 ? "%f" : " %f", v);
        if (n < 0)
            n = 0;
        append_bounded(buf, size, &total, piece, n);
    }
    finish_bounded(buf, size, total);
    return total > INT_MAX ? INT_MAX : (int)total;
}

int tq_timeline_iarraytostr(char *buf, int size, const int *values, int count)
{
    int64_t total = 0;
    for (int k = 0; values != nullptr && k < count; k++) {
        int v = values[k];
        // Each value is clamped to 0..1000, so -5 prints as 0 and 4000 as 1000.
        v = v < 0 ? 0 : (v > 1000 ? 1000 : v);
        char piece[16];
        int n = snprintf(piece, sizeof piece, k == 0 ? "%d" : " %d", v);
        if (n < 0)
            n = 0;
        append_bounded(buf, size, &total, piece, n);
    }
    finish_bounded(buf, size, total);
    // The full length the text needs, even when buf held less, capped at INT_MAX.
    return total > INT_MAX ? INT_MAX : (int)total;
}
