#include "foundation/pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#define TQ_PAGES_HAVE_MMAP 1
#else
#define TQ_PAGES_HAVE_MMAP 0
#endif

// The leak checker scans the allocator's blocks, not a mapping of ours: the records kept here
// hold the only pointers to what they own, which it would otherwise call leaked.
#if defined(__SANITIZE_ADDRESS__)
#define TQ_PAGES_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TQ_PAGES_LSAN 1
#endif
#endif
#ifndef TQ_PAGES_LSAN
#define TQ_PAGES_LSAN 0
#endif
#if TQ_PAGES_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#if TQ_PAGES_HAVE_MMAP
namespace {

// Address space taken from the system at a time; spans up to a quarter of it are carved out
// of these, larger ones (and every span once kMaxChunks are in use) get a mapping of their own.
// The chunks cover 8 GiB, several times what the most tracks an engine holds, each at the
// document limits, take: a span mapped on its own costs a system call to take and to give
// back, and past the chunks every span would.
constexpr size_t kChunkBytes = size_t{8} << 20;
constexpr size_t kLargestSpan = kChunkBytes / 4;
constexpr size_t kMaxChunkPages = kChunkBytes / 4096;
constexpr int kMaxChunks = 1024;

// Bytes of pages given back but not yet emptied, over all chunks, past which they are emptied
// at once rather than at the next trim: what callers that never trim can keep from the system.
constexpr size_t kMaxStaleBytes = size_t{16} << 20;

// Which pages of a chunk are handed out, and which free ones may still hold what was written
// (given back since the chunk was last emptied), a bit each. Nothing here allocates: the pool
// serves callers that must see a failure as a null pointer, never an exception.
struct chunk {
    char *base;
    uint32_t used;        // pages handed out
    uint32_t first;       // no page below this one is free
    uint32_t stale_count; // pages marked in stale
    uint64_t taken[kMaxChunkPages / 64];
    uint64_t stale[kMaxChunkPages / 64];
};

std::mutex pool_lock;
chunk chunks[kMaxChunks]; // in address order, so that a span's chunk is found by halving
int chunk_count;
size_t stale_total; // stale pages over all chunks

size_t page_bytes()
{
    static const size_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? (size_t)n : size_t{4096};
    }();
    return page;
}

size_t chunk_pages()
{
    return kChunkBytes / page_bytes();
}

void *map_fresh(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#if TQ_PAGES_LSAN
    __lsan_register_root_region(p, bytes);
#endif
    return p;
}

void unmap_whole(void *p, size_t bytes)
{
#if TQ_PAGES_LSAN
    __lsan_unregister_root_region(p, bytes);
#endif
    munmap(p, bytes);
}

bool is_set(const uint64_t *bits, size_t page)
{
    return (bits[page / 64] >> (page % 64)) & 1;
}

void mark(uint64_t *bits, size_t from, size_t n, bool set)
{
    for (size_t k = from; k < from + n; ++k) {
        const uint64_t bit = uint64_t{1} << (k % 64);
        bits[k / 64] = set ? bits[k / 64] | bit : bits[k / 64] & ~bit;
    }
}

bool any_set(const uint64_t *bits, size_t from, size_t n)
{
    for (size_t k = from; k < from + n; ++k)
        if (is_set(bits, k))
            return true;
    return false;
}

// Empties the stale pages of the chunk: each run of free pages that holds any goes in one
// call, the clean free pages around them included (emptying those costs nothing), so that
// spans given back one after another cost a call together, not one each.
void empty_stale(chunk &c)
{
    if (c.stale_count == 0)
        return;
    const size_t pages = chunk_pages(), page = page_bytes();
    size_t k = 0;
    while (k < pages) {
        if (is_set(c.taken, k)) {
            ++k;
            continue;
        }
        const size_t start = k;
        bool stale = false;
        for (; k < pages && !is_set(c.taken, k); ++k)
            stale = stale || is_set(c.stale, k);
        if (stale)
            madvise(c.base + start * page, (k - start) * page, MADV_DONTNEED);
    }
    memset(c.stale, 0, sizeof c.stale);
    stale_total -= c.stale_count;
    c.stale_count = 0;
}

void empty_all_stale()
{
    for (int k = 0; k < chunk_count; ++k)
        empty_stale(chunks[k]);
}

// Index of the first chunk whose base lies above p.
int chunks_above(const void *p)
{
    int lo = 0, hi = chunk_count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if ((uintptr_t)chunks[mid].base <= (uintptr_t)p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The chunk that holds p, or -1.
int chunk_of(const void *p)
{
    const int k = chunks_above(p) - 1;
    return k >= 0 && (uintptr_t)p < (uintptr_t)chunks[k].base + kChunkBytes ? k : -1;
}

chunk &add_chunk(char *base)
{
    const int k = chunks_above(base);
    memmove(&chunks[k + 1], &chunks[k], sizeof(chunk) * (size_t)(chunk_count - k));
    ++chunk_count;
    chunks[k] = chunk{};
    chunks[k].base = base;
    return chunks[k];
}

void drop_chunk(int k)
{
    stale_total -= chunks[k].stale_count;
    unmap_whole(chunks[k].base, kChunkBytes);
    memmove(&chunks[k], &chunks[k + 1], sizeof(chunk) * (size_t)(chunk_count - k - 1));
    --chunk_count;
}

// The first run of n free pages of the chunk, or -1.
long find_run(const chunk &c, size_t n)
{
    const size_t pages = chunk_pages();
    size_t run = 0, start = 0;
    for (size_t k = c.first; k < pages; ++k) {
        if (k % 64 == 0 && c.taken[k / 64] == ~uint64_t{0}) {
            run = 0;
            k += 63;
            continue;
        }
        if (is_set(c.taken, k)) {
            run = 0;
            continue;
        }
        if (run++ == 0)
            start = k;
        if (run == n)
            return (long)start;
    }
    return -1;
}

// The span must read as zeroes: stale pages in it empty the chunk's stale pages first.
char *take_run(chunk &c, size_t from, size_t n)
{
    if (c.stale_count > 0 && any_set(c.stale, from, n))
        empty_stale(c);
    mark(c.taken, from, n, true);
    c.used += (uint32_t)n;
    if (from == c.first)
        c.first = (uint32_t)(from + n);
    return c.base + from * page_bytes();
}

} // namespace
#endif

void *tq_timeline_pages_map(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
#if TQ_PAGES_HAVE_MMAP
    if (bytes > kLargestSpan)
        return map_fresh(bytes);
    const size_t page = page_bytes();
    const size_t n = (bytes + page - 1) / page;
    std::lock_guard<std::mutex> hold(pool_lock);
    for (int k = 0; k < chunk_count; ++k) {
        const long at = find_run(chunks[k], n);
        if (at >= 0)
            return take_run(chunks[k], (size_t)at, n);
    }
    if (chunk_count == kMaxChunks)
        return map_fresh(bytes);
    char *base = static_cast<char *>(map_fresh(kChunkBytes));
    if (!base)
        return nullptr;
    return take_run(add_chunk(base), 0, n);
#else
    return calloc(1, bytes);
#endif
}

void tq_timeline_pages_bring_in(void *p, size_t bytes)
{
    if (!p || bytes == 0)
        return;
        // Under the address sanitizer the shadow must come in too, which only an instrumented
        // write does.
#if TQ_PAGES_HAVE_MMAP && defined(MADV_POPULATE_WRITE) && !TQ_PAGES_LSAN
    const uintptr_t page = page_bytes();
    const uintptr_t from = (uintptr_t)p & ~(page - 1);
    const uintptr_t to = ((uintptr_t)p + bytes + page - 1) & ~(page - 1);
    if (madvise((void *)from, to - from, MADV_POPULATE_WRITE) == 0)
        return;
#endif
    volatile unsigned char *v = static_cast<unsigned char *>(p);
    for (size_t at = 0; at < bytes; at += 4096)
        v[at] = v[at];
    v[bytes - 1] = v[bytes - 1];
}

void tq_timeline_pages_bring_in_block(void *p, size_t bytes)
{
#if TQ_PAGES_HAVE_MMAP
    if (bytes >= 3 * page_bytes())
        tq_timeline_pages_bring_in(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

void tq_timeline_pages_bring_in_all(tq_timeline_pages_range *ranges, int n)
{
    if (!ranges || n <= 0)
        return;
    std::sort(ranges, ranges + n, [](const tq_timeline_pages_range &a, const tq_timeline_pages_range &b) {
        return (uintptr_t)a.p < (uintptr_t)b.p;
    });
#if TQ_PAGES_HAVE_MMAP
    const uintptr_t page = page_bytes();
#else
    const uintptr_t page = 4096;
#endif
    uintptr_t from = 0, to = 0;
    for (int k = 0; k < n; ++k) {
        if (!ranges[k].p || ranges[k].bytes == 0)
            continue;
        const uintptr_t a = (uintptr_t)ranges[k].p & ~(page - 1);
        const uintptr_t b = ((uintptr_t)ranges[k].p + ranges[k].bytes + page - 1) & ~(page - 1);
        if (to != 0 && a <= to) {
            to = b > to ? b : to;
            continue;
        }
        if (to != 0)
            tq_timeline_pages_bring_in((void *)from, to - from);
        from = a;
        to = b;
    }
    if (to != 0)
        tq_timeline_pages_bring_in((void *)from, to - from);
}

void tq_timeline_pages_unmap(void *pages, size_t bytes)
{
    if (!pages)
        return;
#if TQ_PAGES_HAVE_MMAP
    if (bytes > kLargestSpan) {
        unmap_whole(pages, bytes);
        return;
    }
    const size_t page = page_bytes();
    const size_t n = (bytes + page - 1) / page;
    char *p = static_cast<char *>(pages);
    std::lock_guard<std::mutex> hold(pool_lock);
    const int k = chunk_of(p);
    if (k < 0) {
        unmap_whole(pages, bytes); // mapped on its own when the chunks ran out
        return;
    }
    chunk &c = chunks[k];
    const size_t from = (size_t)(p - c.base) / page;
    c.used -= (uint32_t)n;
    // An empty chunk goes back to the system, but for the last one, kept against a load that
    // follows.
    if (c.used == 0 && chunk_count > 1) {
        drop_chunk(k);
        return;
    }
    // The span is emptied later, with the spans given back beside it (a trim, a reuse, or too
    // many pages waiting), since each call to empty pages costs about as much whatever their
    // number.
    mark(c.taken, from, n, false);
    mark(c.stale, from, n, true);
    c.stale_count += (uint32_t)n;
    stale_total += n;
    if (from < c.first)
        c.first = (uint32_t)from;
    if (c.used == 0)
        empty_stale(c);
    else if (stale_total * page > kMaxStaleBytes)
        empty_all_stale();
#else
    (void)bytes;
    free(pages);
#endif
}

void tq_timeline_pages_trim(void)
{
#if TQ_PAGES_HAVE_MMAP
    std::lock_guard<std::mutex> hold(pool_lock);
    empty_all_stale();
#endif
}
