// The monotonic microsecond clock. It stands alone so that the logger, which stamps every
// line with it, and the system services, which log, do not depend on each other.
#ifndef TQ_FOUNDATION_MONOTONIC_H
#define TQ_FOUNDATION_MONOTONIC_H

#include <cstdint>

// Microseconds of the monotonic clock; -1 when the clock cannot be read.
int64_t tq_timeline_microseconds_get(void);

#endif
