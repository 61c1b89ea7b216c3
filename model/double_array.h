// Plain arrays of doubles: the storage shared by scales, tunings and chords. Every
// function takes the array and its element count; a count of zero or less is an empty
// array. Nothing here allocates or logs.
#ifndef TQ_MODEL_DOUBLE_ARRAY_H
#define TQ_MODEL_DOUBLE_ARRAY_H

// Copies max(count, 0) doubles from src to dst, or zeroes them when src is nullptr.
// Returns the number written.
int tq_timeline_darray_copy(double *dst, const double *src, int count);

// Orders two arrays: the shorter first; at equal counts the first differing element
// decides. Returns -1, 0 or 1; comparisons involving NaN count as equal.
int tq_timeline_darray_cmp(const double *a, int count_a, const double *b, int count_b);

// Writes the values as "%f" separated by single blanks into buf (at most size - 1 bytes
// and a NUL) and returns the length of the whole text whether or not it fitted. A nullptr
// buf or a size of zero or less writes nothing. An empty array gives 0.
int tq_timeline_darray_get_string(const double *values, int count, char *buf, int size);

// Reads at most max blank-separated unsigned decimal numbers from the first len bytes of
// text into dst (or only counts them when dst is nullptr). The count goes to *count_out when
// count_out is set; returns the number of bytes consumed. Stops at a NUL byte, at max
// values, at the end, or before the first byte that starts no number.
int tq_timeline_darray_set_string(double *dst, int max, int *count_out, const char *text, int len);

// The text form shared by scales, tunings and chords: head, then each value after one
// blank, all "%f", with the contract of tq_timeline_darray_get_string.
int tq_timeline_darray_get_headed_string(double head, const double *values, int count, char *buf, int size);

// Reads the values that follow a head of head_len bytes in the first len bytes of text
// (at most max of them, into dst). Returns the stop position (head plus bytes consumed),
// or -1 when a byte above the blank stands there, which makes the text invalid; the count
// goes to *count_out only for a valid text.
int tq_timeline_darray_read_values_after_head(const char *text, int len, int head_len, double *dst, int max,
                                              int *count_out);

// Rotates the array by whole steps with octave carry: a positive shift moves the first
// value to the end raised by octave, shift times; a negative shift moves the last value to
// the front lowered by octave. Any shift count costs one pass.
// Copies at most len bytes of name (stopping at a NUL, at most size - 1) into dst with A-Z
// folded to a-z, for the case-blind lookup of the built-in scale and tuning names.
void tq_timeline_darray_fold_name(char *dst, int size, const char *name, int len);

void tq_timeline_darray_shift(double *values, int count, int shift, double octave);

// Sorts in place, rising, or falling when descending is not zero; NaN compares equal.
void tq_timeline_darray_sort(double *values, int count, int descending);

// The array read as an endless ladder: step k lies at values[k mod count] plus
// floor(k / count) octaves, with straight lines between steps.
// The value at a real step; 0 for an empty array or an octave below 1.
double tq_timeline_darray_get_value(const double *values, int count, double octave, double step);
// The real step at which a value lies (the inverse of the above); 0 for an empty array or
// an octave below 1.
double tq_timeline_darray_get_step(const double *values, int count, double octave, double value);

#endif
