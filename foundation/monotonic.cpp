/*
 * Reads the monotonic clock in microseconds, saturating at INT64_MAX; -1 when reading fails.
 */
#include "foundation/monotonic.h"

#include <ctime>

int64_t tq_timeline_microseconds_get(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    const __int128 us = (__int128)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    return us > INT64_MAX ? INT64_MAX : (int64_t)us;
}
