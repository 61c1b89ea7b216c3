/*
 * Works on plain double arrays whose counts are passed alongside: copying, ordering, printing,
 * parsing, octave-aware rotation, sorting and lower-casing a name. Printing goes through a small
 * writer that keeps counting past the end of the buffer, so callers can learn the size they need.
 * Parsing reads space-separated values, and the after-head variant rejects text with anything
 * readable left where reading stopped.
 */
#include "model/double_array.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/array.h"
#include "foundation/text.h"

int tq_timeline_darray_copy(double *dst, const double *src, int count)
{
    // memmove rather than memcpy lets dst and src overlap.
    if (count <= 0 || !dst)
        return 0;
    if (src)
        memmove(dst, src, (size_t)count * sizeof(double));
    else
        memset(dst, 0, (size_t)count * sizeof(double));
    return count;
}

// NaN makes both comparisons false, so it counts as equal.
static int tq_timeline_double_cmp_(double a, double b)
{
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    return 0;
}

int tq_timeline_darray_cmp(const double *a, int count_a, const double *b, int count_b)
{
    if (count_a < 0)
        count_a = 0;
    if (count_b < 0)
        count_b = 0;
    // Length decides first: a shorter array orders before a longer one whatever its values are.
    if (count_a != count_b)
        return count_a < count_b ? -1 : 1;
    for (int i = 0; i < count_a; i++) {
        const int c = tq_timeline_double_cmp_(a[i], b[i]);
        if (c)
            return c;
    }
    return 0;
}

namespace {

// Bounded printing: the text goes into buf as far as size - 1 bytes allow and the NUL
// follows it, while the length counts the whole text.
struct tq_timeline_text_writer_ {
    char *buf;
    int size;
    long long length;

    void put(const char *text, int n)
    {
        // Once the buffer is full, later puts only add to length. With size 5, putting "1.000000"
        // copies "1.00", length becomes 8, and finish puts the NUL at buf[4] and returns 8.
        if (buf && size > 0 && length < size - 1) {
            const long long room = size - 1 - length;
            memcpy(buf + length, text, (size_t)(n < room ? n : room));
        }
        length += n;
    }

    void put_double(double v)
    {
        // "%f" of the largest double takes 317 characters.
        char tmp[400];
        const int n = snprintf(tmp, sizeof tmp, "%f", v);
        // A negative snprintf result, from an encoding error, puts nothing.
        if (n > 0)
            put(tmp, n < (int)sizeof tmp ? n : (int)sizeof tmp - 1);
    }

    int finish()
    {
        if (buf && size > 0)
            buf[length < size - 1 ? length : size - 1] = '\0';
        // length is a long long and can exceed int, so the result saturates at INT_MAX.
        return length > 2147483647LL ? 2147483647 : (int)length;
    }
};

} // namespace

int tq_timeline_darray_get_string(const double *values, int count, char *buf, int size)
{
    tq_timeline_text_writer_ w{buf, size, 0};
    for (int i = 0; i < count; i++) {
        if (i > 0)
            w.put(" ", 1);
        w.put_double(values[i]);
    }
    return w.finish();
}

int tq_timeline_darray_get_headed_string(double head, const double *values, int count, char *buf, int size)
{
    tq_timeline_text_writer_ w{buf, size, 0};
    // The head is always printed, so an empty array still yields one number, such as "0.000000".
    w.put_double(head);
    for (int i = 0; i < count; i++) {
        w.put(" ", 1);
        w.put_double(values[i]);
    }
    return w.finish();
}

int tq_timeline_darray_set_string(double *dst, int max, int *count_out, const char *text, int len)
{
    int pos = 0;
    int count = 0;
    if (text && len > 0) {
        // Reading ends at len, at a NUL, at max values or at the first text that is not a number.
        while (pos < len && text[pos] != '\0' && count < max) {
            while (pos < len && text[pos] == ' ')
                pos++;
            // Trailing blanks are still counted in the returned position.
            if (pos == len)
                break;
            double v = 0.0;
            const int n = tq_timeline_string_to_double2(text + pos, len - pos, &v);
            if (n <= 0)
                break;
            // With a null dst the values are only counted.
            if (dst)
                dst[count] = v;
            count++;
            pos += n;
        }
    }
    if (count_out)
        *count_out = count;
    return pos;
}

int tq_timeline_darray_read_values_after_head(const char *text, int len, int head_len, double *dst, int max,
                                              int *count_out)
{
    int count = 0;
    const int used = tq_timeline_darray_set_string(dst, max, &count, text + head_len, len - head_len);
    const int stop = head_len + used;
    // A byte above the blank where reading stopped means text the reader did not
    // understand; control characters and NUL end the text form quietly.
    if (stop < len && (unsigned char)text[stop] > 0x20)
        return -1;
    // count_out is written only when the text is accepted.
    if (count_out)
        *count_out = count;
    return stop;
}

void tq_timeline_darray_shift(double *values, int count, int shift, double octave)
{
    if (!values || count < 2 || shift == 0)
        return;
    // shift = whole_turns * count + rest, rest in 0..count-1: a whole turn moves every value
    // to the end once, which raises each by one octave, so any shift is one rotation.
    const long long n = count;
    // C++ % keeps the sign of shift, hence the correction. With count 3 and shift -1, rest is 2
    // and whole_turns is -1: [a,b,c] rotates to [c,a,b], the last two gain an octave, then all
    // lose one, giving [c-octave,a,b].
    long long rest = (long long)shift % n;
    if (rest < 0)
        rest += n;
    const long long whole_turns = ((long long)shift - rest) / n;
    std::rotate(values, values + rest, values + count);
    for (long long i = n - rest; i < n; i++)
        values[i] += octave;
    if (whole_turns != 0) {
        const double lift = (double)whole_turns * octave;
        for (int i = 0; i < count; i++)
            values[i] += lift;
    }
}

static int tq_timeline_darray_cmp_rising_(const void *a, const void *b, void *user)
{
    (void)user;
    return tq_timeline_double_cmp_(*(const double *)a, *(const double *)b);
}

static int tq_timeline_darray_cmp_falling_(const void *a, const void *b, void *user)
{
    (void)user;
    return tq_timeline_double_cmp_(*(const double *)b, *(const double *)a);
}

void tq_timeline_darray_sort(double *values, int count, int descending)
{
    if (!values || count < 2)
        return;
    // Because NaN compares equal to every value, where NaNs end up depends on the sort routine.
    tq_timeline_quicksort(values, count, (int)sizeof(double),
                          descending ? tq_timeline_darray_cmp_falling_ : tq_timeline_darray_cmp_rising_, nullptr);
}

void tq_timeline_darray_fold_name(char *dst, int size, const char *name, int len)
{
    if (!dst || size <= 0)
        return;
    // A non-positive len makes max non-positive, so dst becomes an empty string; only ASCII A to Z
    // are lowered.
    const int max = len < size - 1 ? len : size - 1;
    int n = 0;
    for (; name && n < max && name[n] != '\0'; n++) {
        const char c = name[n];
        dst[n] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    dst[n] = '\0';
}
