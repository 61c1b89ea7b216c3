// The engine's one container: a growable array of fixed-size elements that owns its
// elements through optional copy and free callbacks, plus the sort wrapper.
//
// The buffer grows geometrically (appending n elements one by one costs O(n) in all), gives
// spare room back once it is filled to a quarter or less, and an empty array holds no
// buffer at all.
//
// Index rule of the slice operations: a negative index i stands for i + length; the
// index is valid in 0..length-1; a count is cut to the elements that exist from there
// and a count of 0 or less makes the operation do nothing.
#ifndef TQ_FOUNDATION_ARRAY_H
#define TQ_FOUNDATION_ARRAY_H

#include <cstddef>
#include <cstdint>

// Makes dst a copy of src; a negative result is a status code and stops the operation.
typedef int (*tq_timeline_array_copy_fn)(void *dst, const void *src, void *user);
// Releases what an element owns (never the element's bytes, which belong to the array).
typedef void (*tq_timeline_array_free_fn)(void *element, void *user);
// Negative, zero or positive as for the system sort; user is the caller's context.
typedef int (*tq_timeline_sort_cmp_fn)(const void *a, const void *b, void *user);

// Flags of the element operations.
enum : unsigned {
    // Copy byte for byte even when a copy callback is set.
    TQ_TIMELINE_ARRAY_FLAG_RAW_COPY = 1u,
    // Do not call the free callback on removed or overwritten elements.
    TQ_TIMELINE_ARRAY_FLAG_NO_FREE = 2u,
};

struct tq_timeline_array {
    size_t element_size;            // non-zero for a usable array
    int32_t length;                 // number of elements
    void *data;                     // capacity x element_size bytes; nullptr when empty
    tq_timeline_array_copy_fn copy; // nullptr: byte copies
    tq_timeline_array_free_fn free; // nullptr: nothing called on removal
    void *user;                     // passed to both callbacks and to the sort comparison
    int32_t capacity;               // elements data has room for; 0 without a buffer
};

// 0; -1 when element_size is 0 (arr untouched).
int tq_timeline_array_init(tq_timeline_array *arr, size_t element_size, tq_timeline_array_copy_fn copy,
                           tq_timeline_array_free_fn free_fn, void *user);
// Frees every element in index order (unless flag 2) and releases the buffer; the record
// must be initialised again before further use.
void tq_timeline_array_deinit(tq_timeline_array *arr, unsigned flags);
// dst becomes a new array with src's element size, callbacks and user holding copies of
// the slice of src. An invalid slice gives an empty dst and 0. -1 when src's element size
// is 0, -2 out of memory, or a copy callback's error (dst then empty).
int tq_timeline_array_init_copy(tq_timeline_array *dst, unsigned flags, const tq_timeline_array *src, int index,
                                int count);

int tq_timeline_array_get_length(const tq_timeline_array *arr);
// Grows (zero-filling the new tail) or shrinks (freeing the dropped elements unless flag 2)
// to n elements, n below 0 counting as 0. The new length, or -2.
int tq_timeline_array_set_length(tq_timeline_array *arr, unsigned flags, int n);
// The number of elements the slice covers; 0 when it is invalid.
int tq_timeline_array_get_slice_length(const tq_timeline_array *arr, int index, int count);
// Element i, nullptr when i < 0 or i >= length (negative indexes are not normalised here).
void *tq_timeline_array_get_ptr(const tq_timeline_array *arr, int i);

// Copies the slice to out (copy callback unless flag 1) and returns the number copied;
// with out nullptr only returns that number. 0 for an invalid slice, or a copy callback's error.
int tq_timeline_array_get(const tq_timeline_array *arr, unsigned flags, int index, int count, void *out);
// Overwrites the slice with elements from src (old ones freed unless flag 2, then copies
// unless flag 1). The number overwritten, 0 for an invalid slice, or a copy callback's error.
int tq_timeline_array_set(tq_timeline_array *arr, unsigned flags, int index, int count, const void *src);
// Appends count elements copied from src. count; 0 when count <= 0; -666 when the element
// size is 0; -2 out of memory (array unchanged); a copy callback's error. src may point
// into the array's own buffer.
int tq_timeline_array_append(tq_timeline_array *arr, unsigned flags, int count, const void *src);
// Appends the slice (src_index, count) of src; 0 when count <= 0, the element sizes
// differ or the index is invalid. dst and src may be the same array.
int tq_timeline_array_append_array(tq_timeline_array *dst, unsigned flags, int count, const tq_timeline_array *src,
                                   int src_index);
// Inserts count copies before the existing element at index (-1 when there is none:
// appending is tq_timeline_array_append's job). count; -2 out of memory; a copy
// callback's error. src may point into the array's own buffer.
int tq_timeline_array_insert(tq_timeline_array *arr, unsigned flags, int index, int count, const void *src);
// Inserts the slice (src_index, count) of src before dst's element index; 0 when count
// <= 0, the element sizes differ or either index is invalid. dst and src may be the same.
int tq_timeline_array_insert_array(tq_timeline_array *dst, unsigned flags, int index, int count,
                                   const tq_timeline_array *src, int src_index);
// Removes the slice (freeing elements unless flag 2). The number removed; 0 for an invalid
// slice.
int tq_timeline_array_del(tq_timeline_array *arr, unsigned flags, int index, int count);
// Grows by count uninitialised elements and stores a pointer to the first new one in *out
// (when out is not nullptr). count; -666 when count <= 0 or the element size is 0; -2.
int tq_timeline_array_append_mem(tq_timeline_array *arr, int count, void **out);
// Opens a gap of count uninitialised elements before the normalised index and stores a
// pointer to it. count; -666 when count <= 0; -1 invalid index; -2 out of memory.
int tq_timeline_array_insert_mem(tq_timeline_array *arr, int index, int count, void **out);
// Exchanges elements i and j (0..length-1, not normalised) through tmp, a scratch element
// of the caller's, or an internal buffer when tmp is nullptr. 2; 0 for an invalid index; -2.
int tq_timeline_array_swap(tq_timeline_array *arr, int i, int j, void *tmp);
// Gives the room past the length back, for an array that is done growing (a record kept
// long after it was read). A failing shrink keeps the larger block, which stays valid.
void tq_timeline_array_fit(tq_timeline_array *arr);
// Sorts with cmp(a, b, arr->user); nothing when cmp is nullptr or length < 2. Not stable.
void tq_timeline_array_sort(tq_timeline_array *arr, tq_timeline_sort_cmp_fn cmp);

// Sorts count elements in place with the system's context-taking sort. Not stable.
void tq_timeline_quicksort(void *items, int count, int element_size, tq_timeline_sort_cmp_fn cmp, void *user);

#endif
