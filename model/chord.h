// Chords: a root and a set of semitone offsets, with the text form that parameters and
// scripts read and write. Records are plain values, copied bytewise.
#ifndef TQ_MODEL_CHORD_H
#define TQ_MODEL_CHORD_H

#include <type_traits>

#define TQ_TIMELINE_CHORD_MAX_TONES 32

typedef struct tq_timeline_chord {
    double semitones[TQ_TIMELINE_CHORD_MAX_TONES]; // chord tones as semitone offsets
    int length;                                    // valid entries of semitones, 0..32
    double root;                                   // the chord root, in semitones
} tq_timeline_chord;
static_assert(std::is_trivially_copyable_v<tq_timeline_chord>);

// Zeroes every byte (no tones, root 0). Returns 0.
int tq_timeline_chord_set_default(tq_timeline_chord *chord);

// Stores root, count clamped to 0..32 and that many values (zeros when semitones is
// nullptr). Returns the stored length.
int tq_timeline_chord_set(tq_timeline_chord *chord, const double *semitones, int count, double root);

// Copies src, length clamped to 0..32; returns the stored length.
int tq_timeline_chord_copy(tq_timeline_chord *dst, const tq_timeline_chord *src);

// Length, then semitones, then root: -1, 0 or 1 (NaN counts as equal).
int tq_timeline_chord_cmp(const tq_timeline_chord *a, const tq_timeline_chord *b);

// Text form "<root> <semitone> <semitone> ...", every number "%f". Bounded-print contract:
// at most size - 1 bytes and a NUL are written; the full length is returned.
int tq_timeline_chord_get_string(const tq_timeline_chord *chord, char *buf, int size);

// Reads the text form from the first len bytes: a signed root, then unsigned semitones.
// Returns the bytes used, 0 after clearing the chord for an empty text, or -1 for an
// invalid text, which leaves the chord unchanged.
int tq_timeline_chord_set_string(tq_timeline_chord *chord, const char *text, int len);

#endif
