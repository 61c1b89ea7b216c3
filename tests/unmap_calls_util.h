// Counts the system calls that give memory back (madvise, munmap) made from the engine's own
// code: a test executable that includes this header (from one file only) replaces both with
// definitions that count and then make the call themselves. The C library's internal calls
// and the sanitizers' own do not pass through them; nor does anything on Linux-less systems,
// where the tests that use it skip.
#ifndef TQ_TESTS_UNMAP_CALLS_UTIL_H
#define TQ_TESTS_UNMAP_CALLS_UTIL_H

#include <atomic>
#include <cstddef>
#include <functional>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#define TQ_UNMAP_CALLS_COUNTED 1
#else
#define TQ_UNMAP_CALLS_COUNTED 0
#endif

namespace unmap_calls {

inline std::atomic<bool> counting{false};
inline std::atomic<int> calls{0};

// The calls that work makes, from any thread.
inline int during(const std::function<void()> &work)
{
    calls.store(0);
    counting.store(true);
    work();
    counting.store(false);
    return calls.load();
}

} // namespace unmap_calls

#if TQ_UNMAP_CALLS_COUNTED
extern "C" int madvise(void *p, size_t bytes, int advice)
{
    if (unmap_calls::counting.load(std::memory_order_relaxed))
        unmap_calls::calls.fetch_add(1, std::memory_order_relaxed);
    return (int)syscall(SYS_madvise, p, bytes, advice);
}

extern "C" int munmap(void *p, size_t bytes)
{
    if (unmap_calls::counting.load(std::memory_order_relaxed))
        unmap_calls::calls.fetch_add(1, std::memory_order_relaxed);
    return (int)syscall(SYS_munmap, p, bytes);
}
#endif

#endif
