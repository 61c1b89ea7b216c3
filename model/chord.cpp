/*
 * Keeps chords as fixed-capacity records of up to 32 semitone offsets plus a root, and hands
 * copying, comparing, printing and parsing of the offsets to the double-array helpers. Every path
 * that reads a stored length clamps it to 0..32 first, so an out-of-range length field never makes
 * a helper read past the array. Parsing first reads the root, then the tones into a local buffer,
 * and writes the chord only after both succeed.
 */
#include "model/chord.h"

#include <cstring>

#include "foundation/text.h"
#include "model/double_array.h"

static int tq_timeline_chord_clamp_count_(int count)
{
    return count < 0 ? 0 : (count > TQ_TIMELINE_CHORD_MAX_TONES ? TQ_TIMELINE_CHORD_MAX_TONES : count);
}

int tq_timeline_chord_set_default(tq_timeline_chord *chord)
{
    memset(chord, 0, sizeof *chord);
    return 0;
}

int tq_timeline_chord_set(tq_timeline_chord *chord, const double *semitones, int count, double root)
{
    chord->root = root;
    chord->length = tq_timeline_chord_clamp_count_(count);
    // Only length entries are written; entries past it keep their old values, which cmp and
    // get_string never read.
    tq_timeline_darray_copy(chord->semitones, semitones, chord->length);
    return chord->length;
}

int tq_timeline_chord_copy(tq_timeline_chord *dst, const tq_timeline_chord *src)
{
    return tq_timeline_chord_set(dst, src->semitones, src->length, src->root);
}

int tq_timeline_chord_cmp(const tq_timeline_chord *a, const tq_timeline_chord *b)
{
    // The lengths are clamped here too, because a record's length field can be set directly
    // without going through set.
    const int c = tq_timeline_darray_cmp(a->semitones, tq_timeline_chord_clamp_count_(a->length), b->semitones,
                                         tq_timeline_chord_clamp_count_(b->length));
    if (c)
        return c;
    if (a->root < b->root)
        return -1;
    if (a->root > b->root)
        return 1;
    return 0;
}

int tq_timeline_chord_get_string(const tq_timeline_chord *chord, char *buf, int size)
{
    return tq_timeline_darray_get_headed_string(chord->root, chord->semitones,
                                                tq_timeline_chord_clamp_count_(chord->length), buf, size);
}

int tq_timeline_chord_set_string(tq_timeline_chord *chord, const char *text, int len)
{
    // An empty text is a valid empty chord, not an error, so it clears the chord and returns 0
    // rather than -1.
    if (!text || len <= 0 || text[0] == '\0') {
        chord->length = 0;
        chord->root = 0.0;
        return 0;
    }
    // Only the root may carry a sign or an exponent; the tones are plain decimals.
    double root = 0.0;
    // head_len is the number of bytes the root used; the cast is safe because len is positive
    // here.
    const int head_len = tq_timeline_string_to_double(text, (unsigned)len, '.', &root);
    if (head_len <= 0)
        return -1;
    // Tones go into a local buffer so a failed read leaves the chord's own tones untouched.
    double tones[TQ_TIMELINE_CHORD_MAX_TONES];
    int count = 0;
    const int stop =
        tq_timeline_darray_read_values_after_head(text, len, head_len, tones, TQ_TIMELINE_CHORD_MAX_TONES, &count);
    if (stop < 0)
        return -1;
    tq_timeline_chord_set(chord, tones, count, root);
    // stop counts the root's bytes as well as the tones', so it is measured from the start of
    // text.
    return stop;
}
