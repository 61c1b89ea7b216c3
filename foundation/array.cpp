#include "foundation/array.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/status.h"

namespace {

unsigned char *elem_(const tq_timeline_array *arr, int i)
{
    return static_cast<unsigned char *>(arr->data) + (size_t)i * arr->element_size;
}

// A negative index counts from the end; -1 when the result names no element.
int normalise_(const tq_timeline_array *arr, int index)
{
    const int64_t i = index < 0 ? (int64_t)index + arr->length : (int64_t)index;
    return (i >= 0 && i < arr->length) ? (int)i : -1;
}

// Elements the slice covers (0 when invalid); its first element in *start.
int slice_(const tq_timeline_array *arr, int index, int count, int *start)
{
    if (count <= 0)
        return 0;
    const int i = normalise_(arr, index);
    if (i < 0)
        return 0;
    *start = i;
    const int avail = arr->length - i;
    return count < avail ? count : avail;
}

// Elements the buffer holds. A record built by hand (zero capacity over a buffer of length
// elements) counts as full.
int64_t capacity_(const tq_timeline_array *arr)
{
    return arr->capacity > arr->length ? arr->capacity : arr->length;
}

// Makes room for n elements; the length is the caller's to set. The buffer grows to twice
// its size (at least n) so that a run of appends costs amortised constant time; when the
// doubled buffer cannot be had, exactly n is tried.
int reserve_(tq_timeline_array *arr, int64_t n)
{
    const int64_t cap = capacity_(arr);
    if (n <= cap)
        return 0;
    if (n > INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const int64_t doubled = cap * 2 < INT32_MAX ? cap * 2 : INT32_MAX;
    for (const int64_t want : {doubled > n ? doubled : n, n}) {
        size_t bytes = 0;
        if (__builtin_mul_overflow((size_t)want, arr->element_size, &bytes))
            continue;
        void *p = std::realloc(arr->data, bytes);
        if (p) {
            arr->data = p;
            arr->capacity = (int32_t)want;
            return 0;
        }
    }
    return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

// Called after the length dropped: an empty array releases its buffer, and one filled to a
// quarter or less gives the spare room back (the gap between the two thresholds keeps
// alternating appends and deletions from reallocating every time). A failing shrink keeps
// the larger old block, which stays valid.
void trim_(tq_timeline_array *arr)
{
    const int n = arr->length;
    if (n <= 0) {
        std::free(arr->data);
        arr->data = nullptr;
        arr->capacity = 0;
        return;
    }
    if ((int64_t)n > capacity_(arr) / 4)
        return;
    void *p = std::realloc(arr->data, (size_t)n * arr->element_size);
    if (p) {
        arr->data = p;
        arr->capacity = n;
    }
}

bool uses_copy_(const tq_timeline_array *arr, unsigned flags)
{
    return arr->copy && !(flags & TQ_TIMELINE_ARRAY_FLAG_RAW_COPY);
}

// Copies n elements from src to dst, one by one through the copy callback or as one block.
// On a failing callback *done holds the number of elements completed.
int copy_elems_(const tq_timeline_array *arr, unsigned flags, void *dst, const void *src, int n, int *done)
{
    const size_t es = arr->element_size;
    if (uses_copy_(arr, flags)) {
        for (int i = 0; i < n; i++) {
            const int r = arr->copy(static_cast<unsigned char *>(dst) + (size_t)i * es,
                                    static_cast<const unsigned char *>(src) + (size_t)i * es, arr->user);
            if (r < 0) {
                *done = i;
                return r;
            }
        }
    } else if (n > 0) {
        std::memmove(dst, src, (size_t)n * es);
    }
    *done = n;
    return 0;
}

void free_elems_(const tq_timeline_array *arr, unsigned flags, int start, int n)
{
    if (!arr->free || (flags & TQ_TIMELINE_ARRAY_FLAG_NO_FREE))
        return;
    for (int i = start; i < start + n; i++)
        arr->free(elem_(arr, i), arr->user);
}

// Source elements that lie in the array's own buffer would move or vanish when it is
// reallocated: take a byte image of them first. *owned is what the caller must release.
int stable_source_(const tq_timeline_array *arr, const void *src, int count, const void **out, void **owned)
{
    *out = src;
    *owned = nullptr;
    if (!arr->data || !src)
        return 0;
    const unsigned char *s = static_cast<const unsigned char *>(src);
    const unsigned char *b = static_cast<const unsigned char *>(arr->data);
    const unsigned char *e = b + (size_t)arr->length * arr->element_size;
    if (s + (size_t)count * arr->element_size <= b || s >= e)
        return 0;
    const size_t bytes = (size_t)count * arr->element_size;
    void *copy = std::malloc(bytes);
    if (!copy)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    std::memcpy(copy, src, bytes);
    *out = copy;
    *owned = copy;
    return 0;
}

#if defined(__APPLE__) || defined(__FreeBSD__)
struct sort_ctx_ {
    tq_timeline_sort_cmp_fn cmp;
    void *user;
};

// The BSD sort passes its context first.
int tq_timeline_sort_cmp_bsd_(void *ctx, const void *a, const void *b)
{
    const sort_ctx_ *c = static_cast<const sort_ctx_ *>(ctx);
    return c->cmp(a, b, c->user);
}
#endif

// How many leading items stand in order: the index of the first item that comes before its
// predecessor, or count.
size_t ordered_run_(const void *items, size_t count, size_t element_size, tq_timeline_sort_cmp_fn cmp, void *user)
{
    const unsigned char *p = static_cast<const unsigned char *>(items);
    for (size_t i = 1; i < count; ++i, p += element_size)
        if (cmp(p, p + element_size, user) > 0)
            return i;
    return count;
}

void system_sort_(void *items, size_t count, size_t element_size, tq_timeline_sort_cmp_fn cmp, void *user)
{
#if defined(__APPLE__) || defined(__FreeBSD__)
    sort_ctx_ ctx = {cmp, user};
    qsort_r(items, count, element_size, &ctx, tq_timeline_sort_cmp_bsd_);
#else
    qsort_r(items, count, element_size, cmp, user);
#endif
}

// The first of the ordered items [0, i) that comes after t (all from it on do), i when none:
// a search that doubles its step back from i, then halves, so that an item whose place is d
// items back costs about 2 log2(d) comparisons.
size_t first_after_(const unsigned char *base, size_t i, const void *t, size_t element_size,
                    tq_timeline_sort_cmp_fn cmp, void *user)
{
    size_t lo = 0, hi = i; // items before lo do not come after t, items from hi on do
    for (size_t step = 1; hi > lo; step *= 2) {
        const size_t probe = hi - lo > step ? hi - step : lo;
        if (cmp(base + probe * element_size, t, user) <= 0) {
            lo = probe + 1;
            break;
        }
        hi = probe;
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (cmp(base + mid * element_size, t, user) > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Sorts the tail [run, count) on its own and merges it into the ordered run [0, run) from
// the back, moving the run's items that come after each tail item up as one block; on equal
// items the run's come first, as a stable sort of the whole would place them. false
// (nothing changed) when the tail's copy cannot be had.
bool merge_tail_(void *items, size_t run, size_t count, size_t element_size, tq_timeline_sort_cmp_fn cmp, void *user)
{
    const size_t n = count - run;
    unsigned char *base = static_cast<unsigned char *>(items);
    unsigned char *tail = static_cast<unsigned char *>(std::malloc(n * element_size));
    if (!tail)
        return false;
    std::memcpy(tail, base + run * element_size, n * element_size);
    system_sort_(tail, n, element_size, cmp, user);
    size_t i = run, k = count;
    for (size_t j = n; j > 0; --j) {
        const unsigned char *t = tail + (j - 1) * element_size;
        const size_t from = first_after_(base, i, t, element_size, cmp, user);
        k -= i - from;
        std::memmove(base + k * element_size, base + from * element_size, (i - from) * element_size);
        i = from;
        std::memcpy(base + --k * element_size, t, element_size);
    }
    std::free(tail);
    return true;
}

void sort_(void *items, size_t count, size_t element_size, tq_timeline_sort_cmp_fn cmp, void *user)
{
    // Event sequences and theory tables are mostly built in order, and a sequence is sorted
    // again after each batch is appended to it: one comparison an item finds the ordered
    // run, and a short tail after it (at most half) is sorted alone and merged, where the
    // system's sort would spend about log2(count) comparisons on every item.
    const size_t run = ordered_run_(items, count, element_size, cmp, user);
    if (run == count)
        return;
    if (count - run <= run && merge_tail_(items, run, count, element_size, cmp, user))
        return;
    system_sort_(items, count, element_size, cmp, user);
}

} // namespace

int tq_timeline_array_init(tq_timeline_array *arr, size_t element_size, tq_timeline_array_copy_fn copy,
                           tq_timeline_array_free_fn free_fn, void *user)
{
    if (element_size == 0)
        return TQ_TIMELINE_ERR_GENERIC;
    arr->element_size = element_size;
    arr->length = 0;
    arr->data = nullptr;
    arr->copy = copy;
    arr->free = free_fn;
    arr->user = user;
    arr->capacity = 0;
    return 0;
}

void tq_timeline_array_deinit(tq_timeline_array *arr, unsigned flags)
{
    if (!arr)
        return;
    if (arr->data)
        free_elems_(arr, flags, 0, arr->length);
    std::free(arr->data);
    arr->data = nullptr;
    arr->length = 0;
    arr->capacity = 0;
}

int tq_timeline_array_init_copy(tq_timeline_array *dst, unsigned flags, const tq_timeline_array *src, int index,
                                int count)
{
    if (src->element_size == 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const tq_timeline_array s = *src; // dst may be src itself
    int start = 0;
    const int n = slice_(&s, index, count, &start);
    dst->element_size = s.element_size;
    dst->copy = s.copy;
    dst->free = s.free;
    dst->user = s.user;
    dst->length = 0;
    dst->data = nullptr;
    dst->capacity = 0;
    if (n == 0)
        return 0;
    void *buf = std::malloc((size_t)n * s.element_size);
    if (!buf)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    int done = 0;
    const int r = copy_elems_(dst, flags, buf, elem_(&s, start), n, &done);
    if (r < 0) {
        dst->data = buf;
        free_elems_(dst, flags, 0, done);
        std::free(buf);
        dst->data = nullptr;
        return r;
    }
    dst->data = buf;
    dst->length = n;
    dst->capacity = n;
    return 0;
}

int tq_timeline_array_get_length(const tq_timeline_array *arr)
{
    return arr ? arr->length : 0;
}

int tq_timeline_array_set_length(tq_timeline_array *arr, unsigned flags, int n)
{
    if (n < 0)
        n = 0;
    if (n > arr->length) {
        if (arr->element_size == 0)
            return TQ_TIMELINE_ERR_BUG;
        const int r = reserve_(arr, n);
        if (r < 0)
            return r;
        std::memset(elem_(arr, arr->length), 0, (size_t)(n - arr->length) * arr->element_size);
        arr->length = n;
        return n;
    }
    if (n == arr->length)
        return n;
    free_elems_(arr, flags, n, arr->length - n);
    arr->length = n;
    trim_(arr);
    return n;
}

int tq_timeline_array_get_slice_length(const tq_timeline_array *arr, int index, int count)
{
    int start = 0;
    return slice_(arr, index, count, &start);
}

void *tq_timeline_array_get_ptr(const tq_timeline_array *arr, int i)
{
    if (!arr || !arr->data || i < 0 || i >= arr->length)
        return nullptr;
    return elem_(arr, i);
}

int tq_timeline_array_get(const tq_timeline_array *arr, unsigned flags, int index, int count, void *out)
{
    int start = 0;
    const int n = slice_(arr, index, count, &start);
    if (n == 0 || !out)
        return n;
    int done = 0;
    const int r = copy_elems_(arr, flags, out, elem_(arr, start), n, &done);
    if (r < 0) {
        if (arr->free) {
            for (int i = 0; i < done; i++)
                arr->free(static_cast<unsigned char *>(out) + (size_t)i * arr->element_size, arr->user);
        }
        return r;
    }
    return n;
}

int tq_timeline_array_set(tq_timeline_array *arr, unsigned flags, int index, int count, const void *src)
{
    int start = 0;
    const int n = slice_(arr, index, count, &start);
    if (n == 0)
        return 0;
    free_elems_(arr, flags, start, n);
    int done = 0;
    const int r = copy_elems_(arr, flags, elem_(arr, start), src, n, &done);
    if (r < 0) {
        // The slots from the failing one on were already freed: zero them so that a later
        // deinit does not release their old contents a second time.
        std::memset(elem_(arr, start + done), 0, (size_t)(n - done) * arr->element_size);
        return r;
    }
    return n;
}

int tq_timeline_array_append(tq_timeline_array *arr, unsigned flags, int count, const void *src)
{
    if (count <= 0)
        return 0;
    if (arr->element_size == 0)
        return TQ_TIMELINE_ERR_BUG;
    const int old = arr->length;
    if ((int64_t)old + count > INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const void *source = nullptr;
    void *owned = nullptr;
    int r = stable_source_(arr, src, count, &source, &owned);
    if (r < 0)
        return r;
    r = reserve_(arr, (int64_t)old + count);
    if (r < 0) {
        std::free(owned);
        return r;
    }
    arr->length = old + count;
    int done = 0;
    r = copy_elems_(arr, flags, elem_(arr, old), source, count, &done);
    std::free(owned);
    if (r < 0) {
        std::memset(elem_(arr, old + done), 0, (size_t)(count - done) * arr->element_size);
        tq_timeline_array_set_length(arr, TQ_TIMELINE_ARRAY_FLAG_NO_FREE, old + done);
        return r;
    }
    return count;
}

int tq_timeline_array_append_array(tq_timeline_array *dst, unsigned flags, int count, const tq_timeline_array *src,
                                   int src_index)
{
    if (count <= 0 || dst->element_size != src->element_size)
        return 0;
    int start = 0;
    const int n = slice_(src, src_index, count, &start);
    if (n == 0)
        return 0;
    return tq_timeline_array_append(dst, flags, n, elem_(src, start));
}

int tq_timeline_array_insert(tq_timeline_array *arr, unsigned flags, int index, int count, const void *src)
{
    if (count <= 0)
        return 0;
    const int at = normalise_(arr, index);
    if (at < 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const int old = arr->length;
    if ((int64_t)old + count > INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const void *source = nullptr;
    void *owned = nullptr;
    int r = stable_source_(arr, src, count, &source, &owned);
    if (r < 0)
        return r;
    r = reserve_(arr, (int64_t)old + count);
    if (r < 0) {
        std::free(owned);
        return r;
    }
    std::memmove(elem_(arr, at + count), elem_(arr, at), (size_t)(old - at) * arr->element_size);
    arr->length = old + count;
    int done = 0;
    r = copy_elems_(arr, flags, elem_(arr, at), source, count, &done);
    std::free(owned);
    if (r < 0) {
        std::memset(elem_(arr, at + done), 0, (size_t)(count - done) * arr->element_size);
        tq_timeline_array_del(arr, TQ_TIMELINE_ARRAY_FLAG_NO_FREE, at + done, count - done);
        return r;
    }
    return count;
}

int tq_timeline_array_insert_array(tq_timeline_array *dst, unsigned flags, int index, int count,
                                   const tq_timeline_array *src, int src_index)
{
    if (count <= 0 || dst->element_size != src->element_size)
        return 0;
    const int at = normalise_(dst, index);
    if (at < 0)
        return 0;
    int start = 0;
    const int n = slice_(src, src_index, count, &start);
    if (n == 0)
        return 0;
    return tq_timeline_array_insert(dst, flags, at, n, elem_(src, start));
}

int tq_timeline_array_del(tq_timeline_array *arr, unsigned flags, int index, int count)
{
    int start = 0;
    const int n = slice_(arr, index, count, &start);
    if (n == 0)
        return 0;
    free_elems_(arr, flags, start, n);
    const int tail = arr->length - start - n;
    if (tail > 0)
        std::memmove(elem_(arr, start), elem_(arr, start + n), (size_t)tail * arr->element_size);
    arr->length -= n;
    trim_(arr);
    return n;
}

int tq_timeline_array_append_mem(tq_timeline_array *arr, int count, void **out)
{
    if (count <= 0 || arr->element_size == 0)
        return TQ_TIMELINE_ERR_BUG;
    const int old = arr->length;
    if ((int64_t)old + count > INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const int r = reserve_(arr, (int64_t)old + count);
    if (r < 0)
        return r;
    arr->length = old + count;
    if (out)
        *out = elem_(arr, old);
    return count;
}

int tq_timeline_array_insert_mem(tq_timeline_array *arr, int index, int count, void **out)
{
    if (count <= 0)
        return TQ_TIMELINE_ERR_BUG;
    const int at = normalise_(arr, index);
    if (at < 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const int old = arr->length;
    if ((int64_t)old + count > INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const int r = reserve_(arr, (int64_t)old + count);
    if (r < 0)
        return r;
    std::memmove(elem_(arr, at + count), elem_(arr, at), (size_t)(old - at) * arr->element_size);
    arr->length = old + count;
    if (out)
        *out = elem_(arr, at);
    return count;
}

int tq_timeline_array_swap(tq_timeline_array *arr, int i, int j, void *tmp)
{
    if (i < 0 || j < 0 || i >= arr->length || j >= arr->length)
        return 0;
    if (i == j)
        return 2;
    const size_t es = arr->element_size;
    unsigned char local[1024];
    void *heap = nullptr;
    void *t = tmp;
    if (!t) {
        if (es <= sizeof local) {
            t = local;
        } else {
            heap = std::malloc(es);
            if (!heap)
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            t = heap;
        }
    }
    std::memcpy(t, elem_(arr, i), es);
    std::memcpy(elem_(arr, i), elem_(arr, j), es);
    std::memcpy(elem_(arr, j), t, es);
    std::free(heap);
    return 2;
}

void tq_timeline_array_sort(tq_timeline_array *arr, tq_timeline_sort_cmp_fn cmp)
{
    if (!cmp || arr->length < 2 || !arr->data)
        return;
    sort_(arr->data, (size_t)arr->length, arr->element_size, cmp, arr->user);
}

void tq_timeline_quicksort(void *items, int count, int element_size, tq_timeline_sort_cmp_fn cmp, void *user)
{
    if (!items || !cmp || count < 2 || element_size <= 0)
        return;
    sort_(items, (size_t)count, (size_t)element_size, cmp, user);
}

void tq_timeline_array_fit(tq_timeline_array *arr)
{
    if (!arr || arr->length <= 0 || arr->length >= arr->capacity)
        return;
    void *p = std::realloc(arr->data, (size_t)arr->length * arr->element_size);
    if (p) {
        arr->data = p;
        arr->capacity = arr->length;
    }
}
