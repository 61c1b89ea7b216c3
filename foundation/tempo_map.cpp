/*
 * Converts musical positions in microbeats to seconds along a tempo map held in a
 * tq_timeline_array. entry_count and entry_at read only the leading tq_util_tempo_entry fields of
 * each element, so arrays of larger transport records work unchanged. find_index locates the
 * stretch that holds a position by a linear scan over consecutive offsets, and
 * tq_util_seconds_from_tempo adds up the seconds of every stretch before that point through
 * stretch_seconds.
 */
#include "foundation/tempo_map.h"

#include <cmath>
#include <cstring>

#include "foundation/convert.h"

namespace {

// Entries read through the shared leading fields; arrays of smaller records are no maps.
int entry_count(const tq_timeline_array *map)
{
    // Elements smaller than the record cannot hold its fields, so such an array reads as empty,
    // and so does one with a negative length.
    if (map == nullptr || map->data == nullptr || map->element_size < sizeof(tq_util_tempo_entry))
        return 0;
    return map->length < 0 ? 0 : map->length;
}

tq_util_tempo_entry entry_at(const tq_timeline_array *map, int i)
{
    tq_util_tempo_entry e;
    // Copies only the leading record bytes of element i at the array's own stride; memcpy places
    // no alignment demand on the element.
    memcpy(&e, (const unsigned char *)map->data + (size_t)i * map->element_size, sizeof e);
    return e;
}

// Seconds of a stretch of d microbeats at tempo t. Everything runs in double, so a huge
// tempo or length cannot overflow; a tempo of 0 or below stands still.
double stretch_seconds(double d, int64_t tempo)
{
    if (tempo <= 0)
        return 0;
    // Reduces to d / tempo seconds: 4000000 microbeats at tempo 2000000 (120 BPM) give 0.5 x 4 =
    // 2.
    return (60.0 / (((double)tempo * 60.0) / 1000000.0)) * (d / 1000000.0);
}

int find_index(int64_t position, const tq_timeline_array *map, int count)
{
    for (int i = 0; i + 1 < count; i++) {
        if (entry_at(map, i).offset <= position && position < entry_at(map, i + 1).offset)
            return i;
    }
    // Positions before the first offset, positions at or past the last, and every position in a
    // one-entry map all fall through to count.
    return count;
}

} // namespace

double tq_util_microbeats_to_bpm(int64_t tempo)
{
    return (double)tq_timeline_sat_mul_i64(tempo, 60) / 1000000.0;
}

double tq_util_beats_to_seconds(double beats, double bpm)
{
    if (!(bpm > 0))
        return 0;
    return beats * (60.0 / bpm);
}

int tq_util_get_last_tempo_marker_index(int64_t position, const tq_timeline_array *tempo_map)
{
    return find_index(position, tempo_map, entry_count(tempo_map));
}

double tq_util_seconds_from_tempo(int64_t position, const tq_timeline_array *tempo_map)
{
    const int count = entry_count(tempo_map);
    if (count == 0)
        return 0;
    const tq_util_tempo_entry first = entry_at(tempo_map, 0);
    const int i = find_index(position, tempo_map, count);
    int n = count;
    if (i < count)
        n = i + 1;
    else if (position < first.offset)
        return stretch_seconds((double)position, first.value);

    // Seconds up to the first entry at its tempo, then each completed stretch at the tempo of the
    // entry that starts it, then the rest past prev. With entries (0, 1000000) and (4000000,
    // 2000000), position 6000000 gives 0 + 4 + 1 = 5 seconds.
    double sum = std::fabs(stretch_seconds((double)first.offset, first.value));
    tq_util_tempo_entry prev = first;
    for (int j = 1; j < n; j++) {
        const tq_util_tempo_entry cur = entry_at(tempo_map, j);
        sum += std::fabs(stretch_seconds((double)cur.offset - (double)prev.offset, prev.value));
        prev = cur;
    }
    return sum + stretch_seconds((double)position - (double)prev.offset, prev.value);
}
