// Memory as the tests see it: the allocator underneath a test executable that replaces
// malloc, calloc, realloc and free (the sanitizer's allocator when there is one, its
// interceptors being weak definitions that a test's strong ones override, and the C
// library's otherwise), and the resident memory of the process.
#ifndef TQ_TESTS_ENGINE_ALLOC_UTIL_H
#define TQ_TESTS_ENGINE_ALLOC_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>

extern "C" {
void *__interceptor_malloc(size_t) __attribute__((weak));
void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
void *__interceptor_realloc(void *, size_t) __attribute__((weak));
void __interceptor_free(void *) __attribute__((weak));
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace alloc_test {

inline void *real_malloc(size_t n)
{
    return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n);
}

inline void *real_calloc(size_t n, size_t size)
{
    return __interceptor_calloc ? __interceptor_calloc(n, size) : __libc_calloc(n, size);
}

inline void *real_realloc(void *p, size_t n)
{
    return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}

inline void real_free(void *p)
{
    if (__interceptor_free)
        __interceptor_free(p);
    else
        __libc_free(p);
}

// Resident memory of the process in bytes; -1 when it cannot be read.
inline long resident_bytes()
{
    long pages = 0, resident = -1;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

} // namespace alloc_test

#endif
