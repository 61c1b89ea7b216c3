#include "audio/pages.h"

#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TQ_PAGES_HAVE_MMAP 1
#else
#define TQ_PAGES_HAVE_MMAP 0
#endif

void *tq_audio_pages_map(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
#if TQ_PAGES_HAVE_MMAP
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#else
    return calloc(1, bytes);
#endif
}

void tq_audio_pages_unmap(void *pages, size_t bytes)
{
    if (!pages)
        return;
#if TQ_PAGES_HAVE_MMAP
    munmap(pages, bytes);
#else
    (void)bytes;
    free(pages);
#endif
}
