/*
 * Holds the three built-in tunings and reads, writes, copies, compares and sorts tuning records,
 * handing the number work to the double_array helpers. Every write that goes through
 * tq_timeline_tuning_set clamps the length to 0..64 and the octave ratio to at least 1. Readers
 * clamp the length again, so a record filled in directly cannot send a helper past the 64-entry
 * array. Text input is first matched against the built-in names, and only then read as a ratio
 * followed by its steps.
 */
#include "model/tuning.h"

#include <cstring>

#include "foundation/text.h"
#include "model/double_array.h"

namespace {

// The table names are stored in lower case, so a name folded to lower case matches with a plain
// strcmp.
struct tq_timeline_tuning_row_ {
    const char *name;
    tq_timeline_tuning tuning;
};

} // namespace

// "ji5" holds 12 * log2(r) for the five-limit just ratios 1, 16/15, 9/8, 6/5, 5/4, 4/3,
// 45/32, 3/2, 8/5, 5/3, 9/5 and 15/8, rounded to 14 significant digits.
static const tq_timeline_tuning_row_ COMMON_TUNINGS_[] = {
    {"et12", {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, 2.0}},
    {"et24",
     {{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5, 10, 10.5, 11, 11.5}, 24, 2.0}},
    {"ji5",
     {{0, 1.1173128526978, 2.0391000173077, 3.1564128700055, 3.8631371386483, 4.9804499913461, 5.9022371559561,
       7.0195500086539, 8.1368628613517, 8.8435871299945, 10.175962878659, 10.882687147302},
      12,
      2.0}},
};

// The count comes from the array's size, so adding a row also widens the index checks in the
// getters below.
static const int TQ_TIMELINE_NUM_TUNINGS_ = (int)(sizeof COMMON_TUNINGS_ / sizeof COMMON_TUNINGS_[0]);

// The lookup reads at most len bytes and stops at a NUL; names are compared after
// folding A-Z to a-z on a copy of at most 127 bytes.
static int tq_timeline_tuning_find_name_(const char *name, int len)
{
    if (!name)
        return -1;
    char folded[128];
    tq_timeline_darray_fold_name(folded, (int)sizeof folded, name, len);
    for (int i = 0; i < TQ_TIMELINE_NUM_TUNINGS_; i++)
        if (strcmp(folded, COMMON_TUNINGS_[i].name) == 0)
            return i;
    return -1;
}

static int tq_timeline_tuning_clamp_count_(int count)
{
    // For example, a count of 70 becomes 64 and a count of -3 becomes 0.
    return count < 0 ? 0 : (count > TQ_TIMELINE_TUNING_MAX_STEPS ? TQ_TIMELINE_TUNING_MAX_STEPS : count);
}

// NaN fails the comparison and so becomes 1.0 as well.
static double tq_timeline_tuning_clamp_ratio_(double ratio)
{
    return ratio >= 1.0 ? ratio : 1.0;
}

int tq_timeline_tuning_set_default(tq_timeline_tuning *tuning)
{
    for (int i = 0; i < 12; i++)
        tuning->semitones[i] = i;
    tuning->length = 12;
    tuning->octave_ratio = 2.0;
    return 12;
}

int tq_timeline_tuning_set(tq_timeline_tuning *tuning, const double *semitones, int count, double octave_ratio)
{
    tuning->octave_ratio = tq_timeline_tuning_clamp_ratio_(octave_ratio);
    tuning->length = tq_timeline_tuning_clamp_count_(count);
    // The copy uses the clamped length, so it never writes past the 64 slots.
    tq_timeline_darray_copy(tuning->semitones, semitones, tuning->length);
    return tuning->length;
}

int tq_timeline_tuning_copy(tq_timeline_tuning *dst, const tq_timeline_tuning *src)
{
    // Going through set means a source record with length 100 copies only 64 steps, and a source
    // ratio of 0.5 is stored as 1.0.
    return tq_timeline_tuning_set(dst, src->semitones, src->length, src->octave_ratio);
}

int tq_timeline_tuning_cmp(const tq_timeline_tuning *a, const tq_timeline_tuning *b)
{
    const int c = tq_timeline_darray_cmp(a->semitones, tq_timeline_tuning_clamp_count_(a->length), b->semitones,
                                         tq_timeline_tuning_clamp_count_(b->length));
    if (c)
        return c;
    if (a->octave_ratio < b->octave_ratio)
        return -1;
    if (a->octave_ratio > b->octave_ratio)
        return 1;
    return 0;
}

int tq_timeline_tuning_get_string(const tq_timeline_tuning *tuning, char *buf, int size)
{
    return tq_timeline_darray_get_headed_string(tuning->octave_ratio, tuning->semitones,
                                                tq_timeline_tuning_clamp_count_(tuning->length), buf, size);
}

int tq_timeline_tuning_set_string(tq_timeline_tuning *tuning, const char *text, int len)
{
    // This path skips set, so it leaves octave_ratio at 0.0, the one case where a stored ratio is
    // below 1.
    if (!text || len <= 0 || text[0] == '\0') {
        tuning->length = 0;
        tuning->octave_ratio = 0.0;
        return 0;
    }
    // A name wins before any number is read, so "ET12" loads row 0 and returns 4, the table name's
    // length.
    const int row = tq_timeline_tuning_find_name_(text, len);
    if (row >= 0) {
        tq_timeline_tuning_copy(tuning, &COMMON_TUNINGS_[row].tuning);
        return (int)strlen(COMMON_TUNINGS_[row].name);
    }
    double head = 0.0;
    // The head is the octave ratio. It then passes through set, so the text "0.5 0 1" stores a
    // ratio of 1.0.
    const int head_len = tq_timeline_string_to_double2(text, len, &head);
    if (head_len <= 0)
        return -1;
    double values[TQ_TIMELINE_TUNING_MAX_STEPS];
    int count = 0;
    const int stop =
        tq_timeline_darray_read_values_after_head(text, len, head_len, values, TQ_TIMELINE_TUNING_MAX_STEPS, &count);
    if (stop < 0)
        return -1;
    // Nothing is written until both reads succeed, so either failure above returns -1 with the
    // tuning as it was.
    tq_timeline_tuning_set(tuning, values, count, head);
    return stop;
}

void tq_timeline_tuning_sort(tq_timeline_tuning *tuning, int descending)
{
    tq_timeline_darray_sort(tuning->semitones, tq_timeline_tuning_clamp_count_(tuning->length), descending);
}

int tq_timeline_find_tuning_name(const char *name)
{
    // 127 is as much as the folded copy holds, so a name is read up to its NUL or that limit.
    return tq_timeline_tuning_find_name_(name, 127);
}

int tq_timeline_get_num_tunings(void)
{
    return TQ_TIMELINE_NUM_TUNINGS_;
}

const char *tq_timeline_get_tuning_name(int index)
{
    return index >= 0 && index < TQ_TIMELINE_NUM_TUNINGS_ ? COMMON_TUNINGS_[index].name : nullptr;
}

const tq_timeline_tuning *tq_timeline_get_tuning(int index)
{
    return index >= 0 && index < TQ_TIMELINE_NUM_TUNINGS_ ? &COMMON_TUNINGS_[index].tuning : nullptr;
}
