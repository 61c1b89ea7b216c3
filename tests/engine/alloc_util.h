// Memory as the tests see it: the allocator underneath a test executable that replaces
// malloc, calloc, realloc and free (the sanitizer's allocator when there is one, its
// interceptors being weak definitions that a test's strong ones override, and the C
// library's otherwise), and the resident memory of the process.
#ifndef TQ_TESTS_ENGINE_ALLOC_UTIL_H
#define TQ_TESTS_ENGINE_ALLOC_UTIL_H

// The thread, memory and hardware-assisted address sanitizers keep their own books on every
// allocation and do not work under a replaced allocator (their runtimes crash before main or
// on a free). Under them an executable leaves its replacements out and skips its tests with
// TQ_ALLOC_TEST_SKIP; the address and undefined-behaviour sanitizers work with them.
#if defined(__SANITIZE_THREAD__)
#define TQ_ALLOC_TEST_UNSUPPORTED "thread"
#elif defined(__SANITIZE_HWADDRESS__)
#define TQ_ALLOC_TEST_UNSUPPORTED "hardware-assisted address"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TQ_ALLOC_TEST_UNSUPPORTED "thread"
#elif __has_feature(memory_sanitizer)
#define TQ_ALLOC_TEST_UNSUPPORTED "memory"
#elif __has_feature(hwaddress_sanitizer)
#define TQ_ALLOC_TEST_UNSUPPORTED "hardware-assisted address"
#endif
#endif

#ifdef TQ_ALLOC_TEST_UNSUPPORTED
#define TQ_ALLOC_TEST_SKIP()                                                                \
    GTEST_SKIP() << "The allocator cannot be replaced under the " TQ_ALLOC_TEST_UNSUPPORTED \
                    " sanitizer, "                                                          \
                    "which this executable was built with"
#else
#define TQ_ALLOC_TEST_SKIP() (void)0
#endif

// A sanitizer runtime looks symbols up while it sets itself up, which allocates: the
// replacements, and what they call, run before its shadow memory exists and must not be
// instrumented.
#define TQ_ALLOC_TEST_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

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

TQ_ALLOC_TEST_UNINSTRUMENTED inline void *real_malloc(size_t n)
{
    return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n);
}

TQ_ALLOC_TEST_UNINSTRUMENTED inline void *real_calloc(size_t n, size_t size)
{
    return __interceptor_calloc ? __interceptor_calloc(n, size) : __libc_calloc(n, size);
}

TQ_ALLOC_TEST_UNINSTRUMENTED inline void *real_realloc(void *p, size_t n)
{
    return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}

TQ_ALLOC_TEST_UNINSTRUMENTED inline void real_free(void *p)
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
