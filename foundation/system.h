// Thin wrappers over the operating system: clock, sleeping, files and streams, recursive
// mutexes, threads and pseudo-random numbers.
#ifndef TQ_FOUNDATION_SYSTEM_H
#define TQ_FOUNDATION_SYSTEM_H

#include <cstdint>

// Microseconds of the monotonic clock; -1 when the clock cannot be read.
int64_t tq_timeline_microseconds_get(void);

#endif
