// Tempo-map arithmetic: musical positions (microbeats) to seconds over a track's list of
// tempo changes. Tempos are microbeats per second (1000000 is 60 BPM).
#ifndef TQ_FOUNDATION_TEMPO_MAP_H
#define TQ_FOUNDATION_TEMPO_MAP_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/array.h"

// The leading fields of a timed transport entry. A tempo map is a tq_timeline_array whose
// elements begin with exactly these fields (the track model's transport entries do: they
// keep type, offset and duration first, and a tempo's value as the first member of their
// value area), in ascending order of offset. Only offset and value are read. Arrays whose
// elements are smaller than this record count as empty maps.
struct tq_util_tempo_entry {
    uint32_t type;
    int64_t offset;   // microbeats
    int64_t duration; // microbeats
    int64_t value;    // tempo, microbeats per second
};
static_assert(std::is_trivially_copyable_v<tq_util_tempo_entry>);

// (tempo * 60, saturating in 64-bit integers) / 1000000.
double tq_util_microbeats_to_bpm(int64_t tempo);
// beats * (60 / bpm); 0 when bpm is 0 or below (or NaN).
double tq_util_beats_to_seconds(double beats, double bpm);
// The index i with offset(i) <= position < offset(i + 1); the entry count when there is
// none (before the first entry, or at or after the last).
int tq_util_get_last_tempo_marker_index(int64_t position, const tq_timeline_array *tempo_map);
// Seconds from beat 0 to position along the map; before the first entry the first tempo
// applies, and a stretch whose tempo is 0 or below counts 0 seconds. 0 for an empty map.
double tq_util_seconds_from_tempo(int64_t position, const tq_timeline_array *tempo_map);

#endif
