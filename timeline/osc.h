// The OSC 1.0 wire format as the engine writes and reads it, the tagged value slot in which
// decoded values travel, the address pattern matcher of the dispatch tables and a one-line
// printer for diagnostics.
//
// Two properties of this system's dialect: the type "c" carries its character in the first
// of its four bytes, and the array brackets are not supported.
//
// Every byte a decoder reads may come from outside (host, scripts, documents): decoders stay
// inside [src, src + size) whatever the bytes say, and encoders inside [dst, dst + cap).
// Sizes are computed in 64 bits so that a declared length near 2^31 cannot wrap past a
// bounds check. Nothing here allocates: encoders write into the caller's buffer (or only
// measure with dst nullptr), decoded strings and blobs point into the message.
//
// Encoders take (dst, cap, ...) and return the bytes written, or, with dst nullptr, the bytes
// they would write (cap ignored). Decoders take (src, size, ...) and return the bytes the
// part occupies; their out pointers may be nullptr. Failures are the shared status codes:
// -50 size, -51 unsupported type letter, -52 no "," where the typetag begins, -54 a string,
// typetag or blob too long, -4 a total above the largest int.
#ifndef TQ_TIMELINE_OSC_H
#define TQ_TIMELINE_OSC_H

#include <cstdint>
#include <type_traits>

// Longest string, typetag or blob the codec accepts (the padded size must stay an int).
#define TQ_TIMELINE_OSC_MAX_PART_LEN 2147483644
// Values that decoding into a fixed local array (dispatch, printing) takes at most.
#define TQ_TIMELINE_OSC_MAX_VALUES 1024

// A length and a pointer: s and S (characters without the terminator) and b (the bytes;
// nullptr when the length is 0). When encoding, a length of 0 or below gives an empty part.
struct tq_timeline_osc_str {
    int32_t len;
    const char *data;
};
struct tq_timeline_osc_blob {
    int32_t len;
    const uint8_t *data;
};

// One slot per typetag letter, indexed by the letter's position (a typetag "iTs" uses
// slots 0, 1 and 2, slot 1 carrying only its bool).
union tq_timeline_osc_value {
    int32_t i;              // i
    float f;                // f
    uint32_t r;             // r (colour)
    uint8_t m[4];           // m: port, status, data 1, data 2
    char c;                 // c
    uint8_t tf;             // T (1) and F (0)
    int64_t h;              // h
    uint64_t t;             // t (time tag)
    double d;               // d
    tq_timeline_osc_str s;  // s, S
    tq_timeline_osc_blob b; // b
};
static_assert(sizeof(tq_timeline_osc_value) == 16, "one 16-byte slot per letter");
static_assert(std::is_trivially_copyable_v<tq_timeline_osc_value>);

// Parts.
int tq_timeline_osc_string_encode(uint8_t *dst, int cap, const char *str, int max_len);
int tq_timeline_osc_string_decode(const uint8_t *src, int size, const char **out_str, int *out_len);
// A leading "," in tags is taken as the typetag's own; n bounds the characters of tags.
int tq_timeline_osc_typetag_encode(uint8_t *dst, int cap, const char *tags, int n);
// out_letters points after the ","; out_count is the number of letters.
int tq_timeline_osc_typetag_decode(const uint8_t *src, int size, const char **out_letters, int *out_count);
int tq_timeline_osc_int32_encode(uint8_t *dst, int cap, int32_t v);
int tq_timeline_osc_int32_decode(const uint8_t *src, int size, int32_t *out);
int tq_timeline_osc_uint64_encode(uint8_t *dst, int cap, uint64_t v);
int tq_timeline_osc_uint64_decode(const uint8_t *src, int size, uint64_t *out);
// The 8 bytes at src, big-endian; the caller guarantees they are there.
uint64_t tq_timeline_osc_uint64be_decode_(const uint8_t *src);

// Address (bounded by address_len; 0 or below: empty) and typetag; the head size.
int tq_timeline_osc_head_encode(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                int tags_len);
int tq_timeline_osc_head_encode_(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                 int tags_len);
// The head size (where the values begin). The address outputs are written as soon as the
// address decodes, also when the typetag then fails.
int tq_timeline_osc_head_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                                const char **out_letters, int *out_count);

// One value per letter of tags (a leading "," skipped and not counted in n) until n letters
// or the first zero byte. The total size; *out_count the letters done (on an error the
// index of the failing letter; not on -4). nullptr values encode as zero slots.
int tq_timeline_osc_values_encode(uint8_t *dst, int cap, const char *tags, int n, const tq_timeline_osc_value *values,
                                  int *out_count);
// The mirror image; with values nullptr it only measures.
int tq_timeline_osc_values_decode(const uint8_t *src, int size, const char *tags, int n, tq_timeline_osc_value *values,
                                  int *out_count);
int tq_timeline_osc_value_encode_(uint8_t *dst, int cap, char letter, const tq_timeline_osc_value *value);
// With out nullptr nothing is stored; only the size is returned.
int tq_timeline_osc_value_decode_(const uint8_t *src, int size, char letter, tq_timeline_osc_value *out);

// Messages.
// Head, then the values for the letters of tags (tags_len is a maximum). The message size.
int tq_timeline_osc_message_encode(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                                   int tags_len, const tq_timeline_osc_value *values, int *out_count);
// The head, then at most max_values values into values (with values nullptr every letter is
// measured and none stored); *out_num_values the number decoded. The bytes consumed. On a
// head error the outputs not yet decoded are cleared and *out_num_values is 0.
int tq_timeline_osc_message_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                                   const char **out_letters, int *out_count, int max_values,
                                   tq_timeline_osc_value *values, int *out_num_values);
// Removes the first n characters of the address in place and moves the rest up; the new
// size. -52 when there is no room for a typetag after the address.
int tq_timeline_osc_strip_address_start(uint8_t *msg, int size, int n);

// 1 when text (its first len characters, or up to its first zero byte) matches pattern,
// 0 when not, -1 for a malformed pattern. Supports ? * [set] [a-z] [!...] {alt,alt}.
// A "*" before a plain character jumps to that character's first occurrence and never
// retries later ones: matching never backtracks beyond one level per "*".
int tq_timeline_osc_pattern_match(const char *text, int len, const char *pattern);
// One line such as: status=16 address=/a typetag=is [2]{i=3, s=x}. The characters stored
// (buffer always terminated), or with buf nullptr / buf_size <= 0 the full length.
int tq_timeline_osc_to_str(const uint8_t *msg, int size, char *buf, int buf_size);
// "[0x01, 0x02]"; the same result rule as tq_timeline_osc_to_str.
int tq_timeline_osc_blob_to_str(const uint8_t *data, int len, char *buf, int buf_size);

#endif
