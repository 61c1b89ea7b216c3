#include "timeline/osc.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/status.h"

namespace {

// Padded size of a string-like part of len characters: the characters, then 1 to 4 zero
// bytes up to a multiple of 4.
inline int64_t osc_pad_str(int64_t len)
{
    return (len + 4) & ~(int64_t)3;
}

// Padded size of n data bytes (a blob's body).
inline int64_t osc_pad_bytes(int64_t n)
{
    return (n + 3) & ~(int64_t)3;
}

inline void osc_put_u32(uint8_t *dst, uint32_t v)
{
    dst[0] = (uint8_t)(v >> 24);
    dst[1] = (uint8_t)(v >> 16);
    dst[2] = (uint8_t)(v >> 8);
    dst[3] = (uint8_t)v;
}

inline void osc_put_u64(uint8_t *dst, uint64_t v)
{
    osc_put_u32(dst, (uint32_t)(v >> 32));
    osc_put_u32(dst + 4, (uint32_t)v);
}

// A big-endian number at dst (U is uint32_t or uint64_t): its size (with dst nullptr only
// that), -50 when cap is short.
template <typename U>
inline int osc_put_number(uint8_t *dst, int cap, U v)
{
    constexpr int kSize = (int)sizeof(U);
    if (dst == nullptr)
        return kSize;
    if (cap < kSize)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if constexpr (kSize == 4)
        osc_put_u32(dst, v);
    else
        osc_put_u64(dst, v);
    return kSize;
}

// Messages may sit at any alignment: numbers are assembled byte by byte.
inline uint32_t osc_get_u32(const uint8_t *src)
{
    return ((uint32_t)src[0] << 24) | ((uint32_t)src[1] << 16) | ((uint32_t)src[2] << 8) | (uint32_t)src[3];
}

// Length of str bounded by max_len (0 or below: 0); nullptr is the empty string.
int64_t osc_bounded_len(const char *str, int64_t max_len)
{
    if (str == nullptr || max_len <= 0)
        return 0;
    int64_t n = 0;
    while (n < max_len && str[n] != 0)
        ++n;
    return n;
}

// Copies len characters and their zero padding into dst, which holds osc_pad_str(len)
// bytes. The padding is 1 to 4 bytes, all within the last word: that word is zeroed first
// and the characters written over its start, so that no short fill is called for it.
inline void osc_copy_padded(uint8_t *dst, const char *str, int64_t len)
{
    const uint32_t zero = 0;
    memcpy(dst + osc_pad_str(len) - 4, &zero, 4);
    if (len > 0)
        memcpy(dst, str, (size_t)len);
}

// Writes len characters of str and the zero padding; the caller has checked the bounds.
// -54 for an overlong part, -50 when it does not fit; with dst nullptr only measures.
inline int osc_put_str(uint8_t *dst, int cap, const char *str, int64_t len)
{
    if (len >= TQ_TIMELINE_OSC_MAX_PART_LEN)
        return TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW;
    const int64_t padded = osc_pad_str(len);
    if (dst == nullptr)
        return (int)padded;
    if (cap < 4 || padded > cap)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    osc_copy_padded(dst, str, len);
    return (int)padded;
}

// Finds the terminator of a string-like part within size; the padded size or an error.
int osc_find_str(const uint8_t *src, int size, int64_t *out_len)
{
    if (src == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    const uint8_t *z = (const uint8_t *)memchr(src, 0, (size_t)size);
    // Without a terminator, size characters have been seen: reaching the longest part
    // length that way is an overflow, not merely a short buffer.
    if (z == nullptr)
        return size >= TQ_TIMELINE_OSC_MAX_PART_LEN ? TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW : TQ_TIMELINE_ERR_OSC_SIZE;
    const int64_t len = z - src;
    if (len >= TQ_TIMELINE_OSC_MAX_PART_LEN)
        return TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW;
    const int64_t padded = osc_pad_str(len);
    if (padded > size)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    *out_len = len;
    return (int)padded;
}

// Skips the "," that opens a list of letters, when there is one.
inline const char *osc_skip_comma(const char *tags)
{
    return (tags != nullptr && tags[0] == ',') ? tags + 1 : tags;
}

} // namespace

int tq_timeline_osc_string_encode(uint8_t *dst, int cap, const char *str, int max_len)
{
    return osc_put_str(dst, cap, str, osc_bounded_len(str, max_len));
}

int tq_timeline_osc_string_decode(const uint8_t *src, int size, const char **out_str, int *out_len)
{
    int64_t len = 0;
    const int r = osc_find_str(src, size, &len);
    if (r < 0)
        return r;
    if (out_str)
        *out_str = (const char *)src;
    if (out_len)
        *out_len = (int)len;
    return r;
}

namespace {

// The typetag of tags (n bounds its characters; a leading "," is taken as the typetag's own).
inline int osc_put_typetag(uint8_t *dst, int cap, const char *tags, int n)
{
    // The "," is written by us; a leading one in tags is taken as that one.
    const char *letters = tags;
    int64_t max = n;
    if (letters != nullptr && max > 0 && letters[0] == ',') {
        ++letters;
        --max;
    }
    const int64_t count = osc_bounded_len(letters, max);
    const int64_t len = count + 1;
    if (len >= TQ_TIMELINE_OSC_MAX_PART_LEN)
        return TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW;
    const int64_t padded = osc_pad_str(len);
    if (dst == nullptr)
        return (int)padded;
    if (cap < 4 || padded > cap)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    const uint32_t zero = 0;
    memcpy(dst + padded - 4, &zero, 4);
    dst[0] = ',';
    if (count > 0)
        memcpy(dst + 1, letters, (size_t)count);
    return (int)padded;
}

} // namespace

int tq_timeline_osc_typetag_encode(uint8_t *dst, int cap, const char *tags, int n)
{
    return osc_put_typetag(dst, cap, tags, n);
}

int tq_timeline_osc_typetag_decode(const uint8_t *src, int size, const char **out_letters, int *out_count)
{
    if (src == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (src[0] != ',')
        return TQ_TIMELINE_ERR_OSC_TYPETAG;
    int64_t len = 0;
    const int r = osc_find_str(src, size, &len);
    if (r < 0)
        return r;
    if (out_letters)
        *out_letters = (const char *)src + 1;
    if (out_count)
        *out_count = (int)(len - 1);
    return r;
}

int tq_timeline_osc_int32_encode(uint8_t *dst, int cap, int32_t v)
{
    return osc_put_number<uint32_t>(dst, cap, (uint32_t)v);
}

int tq_timeline_osc_int32_decode(const uint8_t *src, int size, int32_t *out)
{
    if (src == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (out)
        *out = (int32_t)osc_get_u32(src);
    return 4;
}

int tq_timeline_osc_uint64_encode(uint8_t *dst, int cap, uint64_t v)
{
    return osc_put_number<uint64_t>(dst, cap, v);
}

int tq_timeline_osc_uint64_decode(const uint8_t *src, int size, uint64_t *out)
{
    if (src == nullptr || size < 8)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (out)
        *out = tq_timeline_osc_uint64be_decode_(src);
    return 8;
}

uint64_t tq_timeline_osc_uint64be_decode_(const uint8_t *src)
{
    return ((uint64_t)osc_get_u32(src) << 32) | osc_get_u32(src + 4);
}

namespace {

inline int osc_put_head(uint8_t *dst, int cap, const char *address, int address_len, const char *tags, int tags_len)
{
    const int a = osc_put_str(dst, cap, address, osc_bounded_len(address, address_len));
    if (a < 0)
        return a;
    if (dst != nullptr && (int64_t)cap - a < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    const int t = osc_put_typetag(dst ? dst + a : nullptr, dst ? cap - a : 0, tags, tags_len);
    if (t < 0)
        return t;
    if ((int64_t)a + t > INT_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    return a + t;
}

} // namespace

int tq_timeline_osc_head_encode_(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                 int tags_len)
{
    return osc_put_head(dst, cap, address, address_len, tags, tags_len);
}

int tq_timeline_osc_head_encode(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                int tags_len)
{
    return tq_timeline_osc_head_encode_(dst, cap, address, address_len, tags, tags_len);
}

int tq_timeline_osc_head_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                                const char **out_letters, int *out_count)
{
    if (msg == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    int64_t alen = 0;
    const int a = osc_find_str(msg, size, &alen);
    if (a < 0)
        return a;
    if (out_address)
        *out_address = (const char *)msg;
    if (out_address_len)
        *out_address_len = (int)alen;
    if ((int64_t)size - a < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    const int t = tq_timeline_osc_typetag_decode(msg + a, size - a, out_letters, out_count);
    if (t < 0)
        return t;
    return a + t;
}

namespace {

int osc_put_blob(uint8_t *dst, int cap, const tq_timeline_osc_blob &b)
{
    const int64_t len = b.len > 0 ? b.len : 0;
    if (len > 0 && b.data == nullptr)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (len > TQ_TIMELINE_OSC_MAX_PART_LEN)
        return TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW;
    const int64_t total = 4 + osc_pad_bytes(len);
    if (total > INT_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    if (dst == nullptr)
        return (int)total;
    if (total > cap)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    osc_put_u32(dst, (uint32_t)len);
    if (len > 0)
        memcpy(dst + 4, b.data, (size_t)len);
    memset(dst + 4 + len, 0, (size_t)(total - 4 - len));
    return (int)total;
}

// One value (v never nullptr); inlined into the loop that encodes a message's values, where
// a call per value would cost more than most values' own bytes.
inline int osc_put_value(uint8_t *dst, int cap, char letter, const tq_timeline_osc_value *v)
{
    switch (letter) {
    case 'i': return osc_put_number<uint32_t>(dst, cap, (uint32_t)v->i);
    case 'f': {
        uint32_t bits;
        memcpy(&bits, &v->f, 4);
        return osc_put_number<uint32_t>(dst, cap, bits);
    }
    case 'r': return osc_put_number<uint32_t>(dst, cap, v->r);
    case 'm':
        if (dst == nullptr)
            return 4;
        if (cap < 4)
            return TQ_TIMELINE_ERR_OSC_SIZE;
        memcpy(dst, v->m, 4);
        return 4;
    case 'c':
        if (dst == nullptr)
            return 4;
        if (cap < 4)
            return TQ_TIMELINE_ERR_OSC_SIZE;
        dst[0] = (uint8_t)v->c;
        dst[1] = dst[2] = dst[3] = 0;
        return 4;
    case 'h': return osc_put_number<uint64_t>(dst, cap, (uint64_t)v->h);
    case 't': return osc_put_number<uint64_t>(dst, cap, v->t);
    case 'd': {
        uint64_t bits;
        memcpy(&bits, &v->d, 8);
        return osc_put_number<uint64_t>(dst, cap, bits);
    }
    case 's':
    case 'S':
        if (v->s.len > 0 && v->s.data == nullptr)
            return TQ_TIMELINE_ERR_OSC_SIZE;
        return osc_put_str(dst, cap, v->s.data, osc_bounded_len(v->s.data, v->s.len));
    case 'b': return osc_put_blob(dst, cap, v->b);
    case 'T':
    case 'F':
    case 'N':
    case 'I': return 0;
    default: return TQ_TIMELINE_ERR_OSC_TYPE;
    }
}

const tq_timeline_osc_value kZeroValue = {};

} // namespace

int tq_timeline_osc_value_encode_(uint8_t *dst, int cap, char letter, const tq_timeline_osc_value *value)
{
    return osc_put_value(dst, cap, letter, value ? value : &kZeroValue);
}

namespace {

// The four-byte values: "i", "f", "r", "m" and "c".
inline int osc_get_word(const uint8_t *src, int size, char letter, tq_timeline_osc_value *out)
{
    if (src == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (out) {
        *out = tq_timeline_osc_value{};
        const uint32_t u = osc_get_u32(src);
        if (letter == 'i')
            out->i = (int32_t)u;
        else if (letter == 'f')
            memcpy(&out->f, &u, 4);
        else if (letter == 'r')
            out->r = u;
        else if (letter == 'm')
            memcpy(out->m, src, 4);
        else
            out->c = (char)src[0];
    }
    return 4;
}

// The eight-byte values: "h", "t" and "d".
inline int osc_get_wide(const uint8_t *src, int size, char letter, tq_timeline_osc_value *out)
{
    if (src == nullptr || size < 8)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (out) {
        *out = tq_timeline_osc_value{};
        const uint64_t u = tq_timeline_osc_uint64be_decode_(src);
        if (letter == 'h')
            out->h = (int64_t)u;
        else if (letter == 't')
            out->t = u;
        else
            memcpy(&out->d, &u, 8);
    }
    return 8;
}

int osc_get_blob(const uint8_t *src, int size, tq_timeline_osc_value *out)
{
    if (src == nullptr || size < 4)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    // Unsigned, so that a "negative" length is simply too long.
    const uint32_t len = osc_get_u32(src);
    if (len > TQ_TIMELINE_OSC_MAX_PART_LEN)
        return TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW;
    const int64_t total = 4 + osc_pad_bytes(len);
    if (total > size)
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (out) {
        *out = tq_timeline_osc_value{};
        out->b.len = (int32_t)len;
        out->b.data = len > 0 ? src + 4 : nullptr;
    }
    return (int)total;
}

} // namespace

int tq_timeline_osc_value_decode_(const uint8_t *src, int size, char letter, tq_timeline_osc_value *out)
{
    if (size < 0)
        size = 0;
    switch (letter) {
    case 'i':
    case 'f':
    case 'r':
    case 'm':
    case 'c': return osc_get_word(src, size, letter, out);
    case 'h':
    case 't':
    case 'd': return osc_get_wide(src, size, letter, out);
    case 's':
    case 'S': {
        int64_t len = 0;
        const int r = osc_find_str(src, size, &len);
        if (r < 0)
            return r;
        if (out) {
            *out = tq_timeline_osc_value{};
            out->s.len = (int32_t)len;
            out->s.data = (const char *)src;
        }
        return r;
    }
    case 'b': return osc_get_blob(src, size, out);
    case 'T':
    case 'F':
        if (out) {
            *out = tq_timeline_osc_value{};
            out->tf = letter == 'T' ? 1 : 0;
        }
        return 0;
    case 'N':
    case 'I':
        if (out)
            *out = tq_timeline_osc_value{};
        return 0;
    default: return TQ_TIMELINE_ERR_OSC_TYPE;
    }
}

namespace {

// The values of letters, written at dst (kWrite) or only measured. Split in two so that the
// writing loop, which every event the engine makes runs, carries no test of a nullptr dst.
template <bool kWrite>
int osc_put_values(uint8_t *dst, int cap, const char *letters, int n, const tq_timeline_osc_value *values,
                   int *out_count)
{
    int64_t total = 0;
    int i = 0;
    for (; letters != nullptr && i < n && letters[i] != 0; ++i) {
        const int r = osc_put_value(kWrite ? dst + total : nullptr, kWrite ? (int)(cap - total) : 0, letters[i],
                                    values ? values + i : &kZeroValue);
        if (r < 0) {
            if (out_count && r != TQ_TIMELINE_ERR_OVERFLOW)
                *out_count = i;
            return r;
        }
        total += r;
        // Written values stay within cap; only a measure can pass the largest int.
        if (!kWrite && total > INT_MAX)
            return TQ_TIMELINE_ERR_OVERFLOW;
    }
    if (out_count)
        *out_count = i;
    return (int)total;
}

inline int osc_values(uint8_t *dst, int cap, const char *tags, int n, const tq_timeline_osc_value *values,
                      int *out_count)
{
    const char *letters = osc_skip_comma(tags);
    return dst ? osc_put_values<true>(dst, cap, letters, n, values, out_count)
               : osc_put_values<false>(nullptr, 0, letters, n, values, out_count);
}

} // namespace

int tq_timeline_osc_values_encode(uint8_t *dst, int cap, const char *tags, int n, const tq_timeline_osc_value *values,
                                  int *out_count)
{
    return osc_values(dst, cap, tags, n, values, out_count);
}

int tq_timeline_osc_values_decode(const uint8_t *src, int size, const char *tags, int n, tq_timeline_osc_value *values,
                                  int *out_count)
{
    const char *letters = osc_skip_comma(tags);
    const int64_t avail = size > 0 ? size : 0;
    int64_t total = 0;
    int i = 0;
    for (; letters != nullptr && i < n && letters[i] != 0; ++i) {
        const uint8_t *at = src ? src + total : nullptr;
        const int r =
            tq_timeline_osc_value_decode_(at, (int)(avail - total), letters[i], values ? values + i : nullptr);
        if (r < 0) {
            if (out_count && r != TQ_TIMELINE_ERR_OVERFLOW)
                *out_count = i;
            return r;
        }
        total += r;
        if (total > INT_MAX)
            return TQ_TIMELINE_ERR_OVERFLOW;
    }
    if (out_count)
        *out_count = i;
    return (int)total;
}

int tq_timeline_osc_message_encode(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                   int tags_len, const tq_timeline_osc_value *values, int *out_count)
{
    const int head = osc_put_head(dst, cap, address, address_len, tags, tags_len);
    if (head < 0)
        return head;
    // The same letters that the typetag received: tags_len counts a leading "," too.
    int n = tags_len;
    if (tags != nullptr && n > 0 && tags[0] == ',')
        --n;
    const int v = osc_values(dst ? dst + head : nullptr, dst ? cap - head : 0, tags, n, values, out_count);
    if (v < 0)
        return v;
    if ((int64_t)head + v > INT_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    return head + v;
}

int tq_timeline_osc_message_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                                   const char **out_letters, int *out_count, int max_values,
                                   tq_timeline_osc_value *values, int *out_num_values)
{
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0;
    int count = 0;
    const int head = tq_timeline_osc_head_decode(msg, size, &address, &address_len, &letters, &count);
    if (out_address)
        *out_address = address;
    if (out_address_len)
        *out_address_len = address_len;
    if (out_letters)
        *out_letters = letters;
    if (out_count)
        *out_count = count;
    if (head < 0) {
        if (out_num_values)
            *out_num_values = 0;
        return head;
    }
    // With nowhere to store them every letter is measured; otherwise the caller's array
    // bounds how many are decoded.
    const int n = values ? (max_values > 0 ? max_values : 0) : INT_MAX;
    int decoded = 0;
    const int v = tq_timeline_osc_values_decode(msg + head, size - head, letters, n, values, &decoded);
    if (out_num_values)
        *out_num_values = decoded;
    if (v < 0)
        return v;
    return head + v;
}

int tq_timeline_osc_strip_address_start(uint8_t *msg, int size, int n)
{
    int64_t len = 0;
    const int a = osc_find_str(msg, size, &len);
    if (a < 0)
        return a;
    if ((int64_t)size - a < 4)
        return TQ_TIMELINE_ERR_OSC_TYPETAG;
    const int64_t k = n <= 0 ? 0 : (n >= len ? len : n);
    const int64_t new_len = len - k;
    const int64_t new_a = osc_pad_str(new_len);
    memmove(msg, msg + k, (size_t)new_len);
    memset(msg + new_len, 0, (size_t)(new_a - new_len));
    memmove(msg + new_a, msg + a, (size_t)(size - a));
    return (int)(size - (a - new_a));
}

// ---- Pattern matching ----------------------------------------------------------------------

namespace {

struct osc_text {
    const char *s;
    int64_t len;
};

inline bool osc_text_ended(const osc_text &t, int64_t i)
{
    return i >= t.len || t.s[i] == 0;
}

// "[...]" at p: the character at i in a set, or in a range "a-z"; "!" first inverts it. 1
// with p past the bracket and i past the character, 0 when the character is not in it, -1
// for a bracket that is not closed or holds another one.
int osc_match_set(const osc_text &t, int64_t &i, const char *&p)
{
    const unsigned char c = (unsigned char)t.s[i];
    ++p;
    bool negate = false;
    if (*p == '!') {
        negate = true;
        ++p;
    }
    bool hit = false;
    if (p[0] != 0 && p[1] == '-' && p[2] != 0 && p[3] == ']') {
        const unsigned char a = (unsigned char)p[0];
        const unsigned char b = (unsigned char)p[2];
        if (a == '[' || a == ']' || b == '[' || b == ']')
            return -1;
        const unsigned char lo = a < b ? a : b;
        const unsigned char hi = a < b ? b : a;
        hit = c <= 127 && c >= lo && c <= hi;
        p += 4;
    } else {
        for (;;) {
            if (*p == 0 || *p == '[')
                return -1;
            if (*p == ']')
                break;
            if ((unsigned char)*p == c)
                hit = true;
            ++p;
        }
        ++p;
    }
    if (negate)
        hit = !hit;
    if (!hit)
        return 0;
    ++i;
    return 1;
}

// "{a,b,...}" at p: the first alternative the text at i begins with (an empty one, not last,
// matches nothing at all). 1 with p past the braces and i past the alternative, 0 when none
// matches, -1 for braces that are not closed or hold another.
int osc_match_alternatives(const osc_text &t, int64_t &i, const char *&p)
{
    ++p;
    const char *close = p;
    while (*close != '}') {
        if (*close == 0 || *close == '{')
            return -1;
        ++close;
    }
    bool found = false;
    const char *alt = p;
    while (!found) {
        const char *end = alt;
        while (end < close && *end != ',')
            ++end;
        const int64_t n = end - alt;
        const bool last = end == close;
        if (n == 0) {
            if (!last)
                found = true;
        } else {
            int64_t k = 0;
            while (k < n && !osc_text_ended(t, i + k) && t.s[i + k] == alt[k])
                ++k;
            if (k == n) {
                found = true;
                i += n;
            }
        }
        if (last)
            break;
        alt = end + 1;
    }
    if (!found)
        return 0;
    p = close + 1;
    return 1;
}

int osc_match_from(const osc_text &t, int64_t i, const char *p)
{
    for (;;) {
        if (*p == 0)
            return osc_text_ended(t, i) ? 1 : 0;
        if (osc_text_ended(t, i)) {
            while (*p == '*')
                ++p;
            return *p == 0 ? 1 : 0;
        }
        switch (*p) {
        case '?':
            ++p;
            ++i;
            break;
        case '*': {
            while (*p == '*')
                ++p;
            const char q = *p;
            if (q == '?' || q == '[' || q == '{') {
                for (int64_t j = i; !osc_text_ended(t, j); ++j) {
                    const int r = osc_match_from(t, j, p);
                    if (r != 0)
                        return r;
                }
                return 0;
            }
            // A plain character: jump to its first occurrence and never try a later one.
            while (!osc_text_ended(t, i) && (q == 0 || t.s[i] != q))
                ++i;
            break;
        }
        case '[': {
            const int r = osc_match_set(t, i, p);
            if (r <= 0)
                return r;
            break;
        }
        case '{': {
            const int r = osc_match_alternatives(t, i, p);
            if (r <= 0)
                return r;
            break;
        }
        case ']':
        case '}': return -1;
        default:
            if ((unsigned char)*p != (unsigned char)t.s[i])
                return 0;
            ++p;
            ++i;
            break;
        }
    }
}

} // namespace

int tq_timeline_osc_pattern_match(const char *text, int len, const char *pattern)
{
    if (pattern == nullptr)
        return -1;
    const osc_text t = {text ? text : "", text ? (int64_t)(len > 0 ? len : 0) : 0};
    return osc_match_from(t, 0, pattern);
}

// ---- Printing ------------------------------------------------------------------------------

namespace {

// Appends text to a caller's buffer while it fits, and counts the whole rendering.
struct osc_printer {
    char *buf;
    int64_t cap;    // buffer size, 0 when only measuring
    int64_t stored; // characters in buf
    int64_t total;  // characters of the whole rendering

    void put_n(const char *s, int64_t n)
    {
        total += n;
        if (cap > 0) {
            const int64_t room = cap - 1 - stored;
            const int64_t k = n < room ? n : room;
            if (k > 0) {
                memcpy(buf + stored, s, (size_t)k);
                stored += k;
            }
            buf[stored] = 0;
        }
    }
    void put(const char *s) { put_n(s, (int64_t)strlen(s)); }
    void putf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[512]; // the longest rendering, a double's "%f", takes about 320
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0)
            put_n(tmp, n < (int)sizeof tmp ? n : (int64_t)sizeof tmp - 1);
    }
    // Separators and the closing brace go in only while two bytes remain.
    void put_sep(const char *s)
    {
        if (cap > 0 && cap - stored < 2) {
            total += (int64_t)strlen(s);
            return;
        }
        put(s);
    }
    int result() const
    {
        const int64_t r = cap > 0 ? stored : total;
        return r > INT_MAX ? INT_MAX : (int)r;
    }
};

void osc_print_blob(osc_printer &pr, const uint8_t *data, int len)
{
    pr.put("[");
    // Once the buffer is full nothing more goes in: a large blob is not walked to the end.
    for (int i = 0; i < len && pr.stored < pr.cap - 1; ++i)
        pr.putf("%s0x%02x", i == 0 ? "" : ", ", data[i]);
    pr.put("]");
}

osc_printer osc_printer_make(char *buf, int buf_size)
{
    osc_printer pr = {buf, (buf != nullptr && buf_size > 0) ? buf_size : 0, 0, 0};
    if (pr.cap > 0)
        buf[0] = 0;
    return pr;
}

} // namespace

int tq_timeline_osc_blob_to_str(const uint8_t *data, int len, char *buf, int buf_size)
{
    osc_printer pr = osc_printer_make(buf, buf_size);
    if (data == nullptr || len < 0)
        len = 0;
    if (pr.cap == 0) {
        // Measured arithmetically: a large blob need not be walked byte by byte.
        const int64_t n = len == 0 ? 2 : 2 + 4 + (int64_t)(len - 1) * 6;
        return n > INT_MAX ? INT_MAX : (int)n;
    }
    osc_print_blob(pr, data, len);
    return pr.result();
}

int tq_timeline_osc_to_str(const uint8_t *msg, int size, char *buf, int buf_size)
{
    osc_printer pr = osc_printer_make(buf, buf_size);
    tq_timeline_osc_value values[TQ_TIMELINE_OSC_MAX_VALUES];
    const char *address = nullptr;
    const char *letters = nullptr;
    int num = 0;
    const int status = tq_timeline_osc_message_decode(msg, size, &address, nullptr, &letters, nullptr,
                                                      TQ_TIMELINE_OSC_MAX_VALUES, values, &num);
    pr.putf("status=%d address=", status);
    pr.put(address ? address : "<NULL>");
    pr.put(" typetag=");
    pr.put(letters ? letters : "<NULL>");
    pr.putf(" [%d]{", num);
    // A second "," opening the letters carries no value.
    const char *l = letters && letters[0] == ',' ? letters + 1 : letters;
    for (int i = 0; i < num; ++i) {
        if (i > 0)
            pr.put_sep(", ");
        const tq_timeline_osc_value &v = values[i];
        switch (l[i]) {
        case 'i': pr.putf("i=%d", v.i); break;
        case 'f': pr.putf("f=%f", (double)v.f); break;
        case 'd': pr.putf("d=%f", v.d); break;
        case 'h': pr.putf("h=%lld", (long long)v.h); break;
        case 't': pr.putf("t=%llu", (unsigned long long)v.t); break;
        case 'c': pr.putf("c=%d", (int)v.c); break;
        case 'r': pr.putf("r=0x%08x", v.r); break;
        case 'm': pr.putf("m=[0x%02x, 0x%02x, 0x%02x, 0x%02x]", v.m[0], v.m[1], v.m[2], v.m[3]); break;
        case 's':
        case 'S':
            pr.put("s=");
            pr.put_n(v.s.data, v.s.len);
            break;
        case 'b':
            pr.put("b=");
            if (pr.cap == 0)
                pr.total += tq_timeline_osc_blob_to_str(v.b.data, v.b.len, nullptr, 0);
            else
                osc_print_blob(pr, v.b.data, v.b.len);
            break;
        case 'T': pr.put("true"); break;
        case 'F': pr.put("false"); break;
        case 'N': pr.put("nil"); break;
        case 'I': pr.put("inf"); break;
        default: break;
        }
    }
    pr.put_sep("}");
    return pr.result();
}
