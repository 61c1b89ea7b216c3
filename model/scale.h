// Scales: which notes of a tuning belong to a key, counted in tuning steps above the
// root, with the built-in table of common scales and the text form that parameters and
// scripts read and write. Records are plain values, copied bytewise.
#ifndef TQ_MODEL_SCALE_H
#define TQ_MODEL_SCALE_H

#include <type_traits>

#define TQ_TIMELINE_SCALE_MAX_NOTES 64

typedef struct tq_timeline_scale {
    double notes[TQ_TIMELINE_SCALE_MAX_NOTES]; // tuning steps above the root, rising from 0
    int length;                                // valid entries of notes, 0..64
    int octave_length;                         // tuning steps in one octave, 0 or more
} tq_timeline_scale;
static_assert(std::is_trivially_copyable_v<tq_timeline_scale>);

// The ionian scale (0 2 4 5 7 9 11, octave 12); entries past the seventh are not touched.
// Returns 7.
int tq_timeline_scale_set_default(tq_timeline_scale *scale);

// Stores max(octave_length, 0), count clamped to 0..64 and that many notes (zeros when
// notes is nullptr). Returns the stored length.
int tq_timeline_scale_set(tq_timeline_scale *scale, const double *notes, int count, int octave_length);

// Copies src with the clamps of tq_timeline_scale_set; returns the stored length.
int tq_timeline_scale_copy(tq_timeline_scale *dst, const tq_timeline_scale *src);

// Length, then notes, then octave_length: -1, 0 or 1 (NaN counts as equal).
int tq_timeline_scale_cmp(const tq_timeline_scale *a, const tq_timeline_scale *b);

// Text form "<octave_length> <note> <note> ...", every number "%f". Bounded-print contract:
// at most size - 1 bytes and a NUL are written; the full length is returned.
int tq_timeline_scale_get_string(const tq_timeline_scale *scale, char *buf, int size);

// Reads a common scale name (any letter case) or the text form from the first len bytes.
// Returns the bytes used (the name's length for a name), 0 after clearing the scale for an
// empty text, or -1 for an invalid text, which leaves the scale unchanged. The octave
// length in a text must lie in 1..63.
int tq_timeline_scale_set_string(tq_timeline_scale *scale, const char *text, int len);

// Rotates the notes with octave_length as the octave carry (see tq_timeline_darray_shift).
void tq_timeline_scale_shift(tq_timeline_scale *scale, int shift);

// Sorts the notes, rising or falling.
void tq_timeline_scale_sort(tq_timeline_scale *scale, int descending);

// The row of the common scale of that name (ASCII letters in any case), -1 if none.
int tq_timeline_find_scale_name(const char *name);

// The common scales: 12 rows; the row index is the scale's number in track documents.
int tq_timeline_get_num_scales(void);
// Name of a row, nullptr outside 0..11.
const char *tq_timeline_get_scale_name(int index);
// Read-only row, nullptr outside 0..11.
const tq_timeline_scale *tq_timeline_get_scale(int index);

#endif
