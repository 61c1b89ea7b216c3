#include "audio/pages.h"

#include <cstdint>
#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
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

void *tq_audio_pages_map(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
#if TQ_PAGES_HAVE_MMAP
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#if TQ_PAGES_LSAN
    __lsan_register_root_region(p, bytes);
#endif
    return p;
#else
    return calloc(1, bytes);
#endif
}

void tq_audio_pages_bring_in(void *p, size_t bytes)
{
    if (!p || bytes == 0)
        return;
        // Under the address sanitizer the shadow must come in too, which only an instrumented
        // write does.
#if TQ_PAGES_HAVE_MMAP && defined(MADV_POPULATE_WRITE) && !TQ_PAGES_LSAN
    const uintptr_t page = 4096;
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

void tq_audio_pages_unmap(void *pages, size_t bytes)
{
    if (!pages)
        return;
#if TQ_PAGES_HAVE_MMAP
#if TQ_PAGES_LSAN
    __lsan_unregister_root_region(pages, bytes);
#endif
    munmap(pages, bytes);
#else
    (void)bytes;
    free(pages);
#endif
}
