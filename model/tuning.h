// Tunings: where each tuning step lies within the octave, in semitones, with the
// built-in table of common tunings and the text form that parameters and scripts read and
// write. Records are plain values, copied bytewise.
#ifndef TQ_MODEL_TUNING_H
#define TQ_MODEL_TUNING_H

#include <type_traits>

#define TQ_TIMELINE_TUNING_MAX_STEPS 64

typedef struct tq_timeline_tuning {
    double semitones[TQ_TIMELINE_TUNING_MAX_STEPS]; // position of each step, rising from 0
    int length;                                     // valid entries of semitones, 0..64
    double octave_ratio;                            // frequency ratio of the octave, >= 1 when stored
} tq_timeline_tuning;
static_assert(std::is_trivially_copyable_v<tq_timeline_tuning>);

// Twelve-tone equal temperament (0..11, ratio 2). Returns 12.
int tq_timeline_tuning_set_default(tq_timeline_tuning *tuning);

// Stores the larger of octave_ratio and 1.0 (NaN gives 1.0), count clamped to 0..64 and
// that many values (zeros when semitones is nullptr). Returns the stored length.
int tq_timeline_tuning_set(tq_timeline_tuning *tuning, const double *semitones, int count, double octave_ratio);

// Copies src with the clamps of tq_timeline_tuning_set; returns the stored length.
int tq_timeline_tuning_copy(tq_timeline_tuning *dst, const tq_timeline_tuning *src);

// Length, then values, then octave_ratio: -1, 0 or 1 (NaN counts as equal).
int tq_timeline_tuning_cmp(const tq_timeline_tuning *a, const tq_timeline_tuning *b);

// Text form "<octave_ratio> <semitone> <semitone> ...", every number "%f". Bounded-print
// contract: at most size - 1 bytes and a NUL are written; the full length is returned.
int tq_timeline_tuning_get_string(const tq_timeline_tuning *tuning, char *buf, int size);

// Reads a common tuning name (any letter case) or the text form from the first len bytes.
// Returns the bytes used (the name's length for a name), 0 after clearing the tuning for an
// empty text, or -1 for an invalid text, which leaves the tuning unchanged.
int tq_timeline_tuning_set_string(tq_timeline_tuning *tuning, const char *text, int len);

// Sorts the values, rising or falling.
void tq_timeline_tuning_sort(tq_timeline_tuning *tuning, int descending);

// 0 for "et12", 1 for "et24", 2 for "ji5" (ASCII letters in any case), -1 otherwise.
int tq_timeline_find_tuning_name(const char *name);

// The common tunings: 3 rows.
int tq_timeline_get_num_tunings(void);
// Name of a row, nullptr outside 0..2.
const char *tq_timeline_get_tuning_name(int index);
// Read-only row, nullptr outside 0..2.
const tq_timeline_tuning *tq_timeline_get_tuning(int index);

#endif
