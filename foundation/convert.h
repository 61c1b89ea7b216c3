// Conversions of outside numbers into integers. Doubles from documents, OSC messages and
// scripts may be NaN, infinite or huge: a plain cast of those is undefined behaviour.
#ifndef TQ_FOUNDATION_CONVERT_H
#define TQ_FOUNDATION_CONVERT_H

#include <cmath>
#include <cstdint>

// NaN gives 0; values outside the range saturate; the rest truncate toward zero.
inline int64_t tq_timeline_double_to_i64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)v;
}

inline int32_t tq_timeline_double_to_i32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)v;
}

inline int32_t tq_timeline_i64_to_i32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : (int32_t)v);
}

inline int64_t tq_timeline_sat_i128(__int128 v)
{
    if (v > (__int128)INT64_MAX)
        return INT64_MAX;
    if (v < (__int128)INT64_MIN)
        return INT64_MIN;
    return (int64_t)v;
}

inline int64_t tq_timeline_sat_add_i64(int64_t a, int64_t b)
{
    return tq_timeline_sat_i128((__int128)a + b);
}

inline int64_t tq_timeline_sat_sub_i64(int64_t a, int64_t b)
{
    return tq_timeline_sat_i128((__int128)a - b);
}

inline int64_t tq_timeline_sat_mul_i64(int64_t a, int64_t b)
{
    return tq_timeline_sat_i128((__int128)a * b);
}

// a * b / c computed in 128 bits, truncating toward zero and saturating; 0 when c is 0.
inline int64_t tq_timeline_muldiv_i64(int64_t a, int64_t b, int64_t c)
{
    if (c == 0)
        return 0;
    const __int128 p = (__int128)a * b;
    return tq_timeline_sat_i128(p / c);
}

#endif
