/*
 * Holds a table of twelve named common scales and the operations on a single scale record: set,
 * copy, compare, print, parse, rotate and sort. Each operation that reads notes first clamps
 * length to 0..64 before handing it to the shared double-array helpers, so a bad length never
 * reads past the notes array. Parsing tries the name table first, comparing case-blind through the
 * fold helper, and then the numeric form "<octave_length> <note> ...". An invalid text returns -1
 * before anything is written to the record. Table rows are handed out read-only by index.
 */
#include "model/scale.h"

#include <cstring>

#include "foundation/text.h"
#include "model/double_array.h"

namespace {

// A row pairs a lowercase name with its scale. The lookup compares folded input against the name,
// so names must stay lowercase to be found.
struct tq_timeline_scale_row_ {
    const char *name;
    tq_timeline_scale scale;
};

} // namespace

// Entries past each row's length are zero from aggregate initialisation. A row's position is the
// index that the lookup and the getters use: "chromatic" is 0 and "harmonicminor" is 11.
static const tq_timeline_scale_row_ COMMON_SCALES_[] = {
    {"chromatic", {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, 12}},
    {"ionian", {{0, 2, 4, 5, 7, 9, 11}, 7, 12}},
    {"dorian", {{0, 2, 3, 5, 7, 9, 10}, 7, 12}},
    {"phrygian", {{0, 1, 3, 5, 7, 8, 10}, 7, 12}},
    {"lydian", {{0, 2, 4, 6, 7, 9, 11}, 7, 12}},
    {"mixolydian", {{0, 2, 4, 5, 7, 9, 10}, 7, 12}},
    {"aeolian", {{0, 2, 3, 5, 7, 8, 10}, 7, 12}},
    {"locrian", {{0, 1, 3, 5, 6, 8, 10}, 7, 12}},
    {"wholetone", {{0, 2, 4, 6, 8, 10}, 6, 12}},
    {"majorpenta", {{0, 2, 4, 7, 9}, 5, 12}},
    {"minorpenta", {{0, 3, 5, 7, 10}, 5, 12}},
    {"harmonicminor", {{0, 2, 3, 5, 7, 8, 11}, 7, 12}},
};

// Derived from the array itself, so adding a row also moves the bounds that the getters check.
static const int TQ_TIMELINE_NUM_SCALES_ = (int)(sizeof COMMON_SCALES_ / sizeof COMMON_SCALES_[0]);

// The lookup reads at most len bytes and stops at a NUL; names are compared after
// folding A-Z to a-z on a copy of at most 127 bytes.
static int tq_timeline_scale_find_name_(const char *name, int len)
{
    if (!name)
        return -1;
    char folded[128];
    tq_timeline_darray_fold_name(folded, (int)sizeof folded, name, len);
    // Needs exact equality after folding, so a text such as "ionian 5" matches no row and goes on
    // to the numeric parser.
    for (int i = 0; i < TQ_TIMELINE_NUM_SCALES_; i++)
        if (strcmp(folded, COMMON_SCALES_[i].name) == 0)
            return i;
    return -1;
}

// Bounds a length before it indexes notes: -3 gives 0 and 70 gives 64 when max is 64.
static int tq_timeline_clamp_count_(int count, int max)
{
    return count < 0 ? 0 : (count > max ? max : count);
}

int tq_timeline_scale_set_default(tq_timeline_scale *scale)
{
    static const double ionian[7] = {0, 2, 4, 5, 7, 9, 11};
    memcpy(scale->notes, ionian, sizeof ionian);
    scale->length = 7;
    scale->octave_length = 12;
    return 7;
}

// The count is clamped before the copy, so at most 64 entries are written. Entries past the new
// length keep their old contents.
int tq_timeline_scale_set(tq_timeline_scale *scale, const double *notes, int count, int octave_length)
{
    scale->octave_length = octave_length < 0 ? 0 : octave_length;
    scale->length = tq_timeline_clamp_count_(count, TQ_TIMELINE_SCALE_MAX_NOTES);
    tq_timeline_darray_copy(scale->notes, notes, scale->length);
    return scale->length;
}

// Goes through set rather than a bytewise copy, so an out-of-range src length is clamped on the
// way.
int tq_timeline_scale_copy(tq_timeline_scale *dst, const tq_timeline_scale *src)
{
    return tq_timeline_scale_set(dst, src->notes, src->length, src->octave_length);
}

// The clamped lengths decide first, so ionian (7 notes) orders before chromatic (12) whatever the
// octave lengths are.
int tq_timeline_scale_cmp(const tq_timeline_scale *a, const tq_timeline_scale *b)
{
    const int c = tq_timeline_darray_cmp(a->notes, tq_timeline_clamp_count_(a->length, TQ_TIMELINE_SCALE_MAX_NOTES),
                                         b->notes, tq_timeline_clamp_count_(b->length, TQ_TIMELINE_SCALE_MAX_NOTES));
    if (c)
        return c;
    return a->octave_length < b->octave_length ? -1 : (a->octave_length > b->octave_length ? 1 : 0);
}

int tq_timeline_scale_get_string(const tq_timeline_scale *scale, char *buf, int size)
{
    return tq_timeline_darray_get_headed_string((double)scale->octave_length, scale->notes,
                                                tq_timeline_clamp_count_(scale->length, TQ_TIMELINE_SCALE_MAX_NOTES),
                                                buf, size);
}

int tq_timeline_scale_set_string(tq_timeline_scale *scale, const char *text, int len)
{
    // Clears length and octave_length but leaves the notes array as it was.
    if (!text || len <= 0 || text[0] == '\0') {
        scale->length = 0;
        scale->octave_length = 0;
        return 0;
    }
    const int row = tq_timeline_scale_find_name_(text, len);
    if (row >= 0) {
        tq_timeline_scale_copy(scale, &COMMON_SCALES_[row].scale);
        // Returns the table name's length, so "DORIAN" gives 6 however many bytes len allowed.
        return (int)strlen(COMMON_SCALES_[row].name);
    }
    double head = 0.0;
    const int head_len = tq_timeline_string_to_double2(text, len, &head);
    // The octave length is stored as an integer below the note capacity.
    if (head_len <= 0 || !(head >= 1.0 && head < 64.0))
        return -1;
    // Parses into a local buffer so that a text that proves invalid leaves the record unchanged.
    double notes[TQ_TIMELINE_SCALE_MAX_NOTES];
    int count = 0;
    const int stop =
        tq_timeline_darray_read_values_after_head(text, len, head_len, notes, TQ_TIMELINE_SCALE_MAX_NOTES, &count);
    if (stop < 0)
        return -1;
    // The cast truncates, so a head of 12.5 stores an octave length of 12.
    tq_timeline_scale_set(scale, notes, count, (int)head);
    return stop;
}

// A shift of 1 turns ionian into 2 4 5 7 9 11 12. An octave length of 0 rotates without raising.
void tq_timeline_scale_shift(tq_timeline_scale *scale, int shift)
{
    tq_timeline_darray_shift(scale->notes, tq_timeline_clamp_count_(scale->length, TQ_TIMELINE_SCALE_MAX_NOTES), shift,
                             (double)scale->octave_length);
}

void tq_timeline_scale_sort(tq_timeline_scale *scale, int descending)
{
    tq_timeline_darray_sort(scale->notes, tq_timeline_clamp_count_(scale->length, TQ_TIMELINE_SCALE_MAX_NOTES),
                            descending);
}

int tq_timeline_find_scale_name(const char *name)
{
    // With 127 as len, the name is read up to its NUL, within the fold buffer's limit.
    return tq_timeline_scale_find_name_(name, 127);
}

int tq_timeline_get_num_scales(void)
{
    return TQ_TIMELINE_NUM_SCALES_;
}

const char *tq_timeline_get_scale_name(int index)
{
    return index >= 0 && index < TQ_TIMELINE_NUM_SCALES_ ? COMMON_SCALES_[index].name : nullptr;
}

const tq_timeline_scale *tq_timeline_get_scale(int index)
{
    // The row lives in static storage. To get a scale that can be changed, copy it into a record
    // the way set_string does.
    return index >= 0 && index < TQ_TIMELINE_NUM_SCALES_ ? &COMMON_SCALES_[index].scale : nullptr;
}
