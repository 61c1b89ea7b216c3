// The event record that every part of the timeline, the engine and the host interface passes
// around, the event order used by every sorted container, and event sequences: the
// reference-counted, sorted arrays of events that lanes play.
//
// An event record holds a reference when it owns one count of its payload; such a record is
// released exactly once (tq_timeline_event_deinit or tq_timeline_event_decref). Copying the
// bytes of a record takes no reference.
#ifndef TQ_TIMELINE_EVENT_H
#define TQ_TIMELINE_EVENT_H

#include <cstdint>
#include <type_traits>

#include "foundation/refcount.h"

typedef uint32_t tq_timeline_event_type;
enum {
    TQ_TIMELINE_EVENT_TYPE_NONE = 0,     // no payload
    TQ_TIMELINE_EVENT_TYPE_OSC = 1,      // payload tq_timeline_osc_data
    TQ_TIMELINE_EVENT_TYPE_LOGIC = 2,    // payload tq_timeline_logic
    TQ_TIMELINE_EVENT_TYPE_SEQUENCE = 3, // payload tq_timeline_event_sequence
};

// A plain C-layout record: the host reads it by value, field by field.
struct tq_timeline_event {
    uint32_t type;                   // tq_timeline_event_type
    int64_t offset;                  // microbeats inside contexts; microseconds in the engine's containers
    int64_t duration;                // same unit as offset; 0 for instantaneous events
    tq_timeline_refcounted *payload; // may be nullptr
    int32_t lane_index;              // -1 for none
    int32_t sink_index;              // -1 for none
    int32_t output_index;            // -1, but on its way to the renderer the id of the track it is for
    int32_t priority;                // lower values first at equal offsets
    uint8_t is_theme;                // 1 when the event belongs to the theme
};

static_assert(std::is_trivially_copyable_v<tq_timeline_event>);
static_assert(std::is_standard_layout_v<tq_timeline_event>);

struct tq_timeline_event_sequence_regions;

// Body of a SEQUENCE payload. The header comes first so that a pointer to the sequence is a
// pointer to its tq_timeline_refcounted.
struct tq_timeline_event_sequence {
    tq_timeline_refcounted ref;
    int32_t num_events;
    tq_timeline_event *events; // exactly num_events records, nullptr when empty; each holds one reference
    int32_t cursor;            // index of the next event to play
    // Where the regions (events with a duration) of a long sequence end, for the region
    // lookup: made by its first long search, dropped by every change of the events; owned,
    // nullptr when none. Events are changed only through the functions below.
    tq_timeline_event_sequence_regions *regions;
};

// ---- Events -------------------------------------------------------------------------------

// Type and offset as given, duration clamped at 0, one new reference taken on payload (nullptr
// stays nullptr), lane, sink and output index -1, priority 0, is_theme 0.
void tq_timeline_event_init(tq_timeline_event *event, uint32_t type, int64_t offset, int64_t duration,
                            tq_timeline_refcounted *payload);
// Deep copy through the payload's copy operation. 0; -7 when the payload cannot be copied,
// -2 out of memory; dst is left untouched on failure.
int tq_timeline_event_init_copy(tq_timeline_event *dst, const tq_timeline_event *src);
// Releases the payload reference; payload nullptr and type NONE afterwards.
void tq_timeline_event_deinit(tq_timeline_event *event);
// One more reference; the new count, -1 without a payload.
int tq_timeline_event_incref(tq_timeline_event *event);
// Releases one reference: 0 when that freed the payload (payload then nullptr), otherwise the
// remaining count; -1 without a payload.
int tq_timeline_event_decref(tq_timeline_event *event);
uint32_t tq_timeline_event_get_type(const tq_timeline_event *event);

// The event order: offset, priority, type, lane index, duration; ties then go to the track
// before the theme (is_theme), then by output index and sink index, and last by what the
// payloads hold (none first; OSC, logic, sequence; then their bytes or fields), never by
// where they lie in memory. -1, 0, 1; 0 only for events alike in all of these.
int tq_timeline_event_cmp(const tq_timeline_event *a, const tq_timeline_event *b);
// The same in the shape tq_timeline_quicksort expects; user is ignored.
int tq_timeline_event_sortcmp(const void *a, const void *b, void *user);

// offset < start + length and offset + duration >= start.
bool tq_timeline_event_is_overlapping(const tq_timeline_event *event, int64_t start, int64_t length);
// "NONE" 0, "OSC" 1, "LOGIC" 2, "SEQUENCE" 3; -1 for any other name or nullptr.
int tq_timeline_event_find_type(const char *name);
// The type's name, "INVALID" above 3.
const char *tq_timeline_event_type_get_name(uint32_t type);

// ---- Event sequences ----------------------------------------------------------------------
// Every operation that takes events deep-copies them. When a copy fails the whole operation
// fails with that code and the sequence is left as it was.

// A new sequence (count 1, cursor 0) holding copies of count events in the given order.
// 0 or -2 (everything allocated is released); other copy errors are passed back.
int tq_timeline_event_sequence_new(tq_timeline_event_sequence **out, int count, const tq_timeline_event *events);
// Free and copy operations of the payload.
void tq_timeline_event_sequence_free_(tq_timeline_refcounted *obj);
int tq_timeline_event_sequence_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj);

int tq_timeline_event_sequence_get_num_events(const tq_timeline_event_sequence *seq);
// Appends copies with offsets unchanged and sorts the whole array. count, 0 for count <= 0, -2.
int tq_timeline_event_sequence_add_events(tq_timeline_event_sequence *seq, int count, const tq_timeline_event *events);
// The same with the records themselves: the sequence takes over the reference each holds
// (no payload is copied) and the caller's records are no longer to be released. count, 0
// for count <= 0, or -2 (the caller keeps the records and their references).
int tq_timeline_event_sequence_take_events(tq_timeline_event_sequence *seq, int count, tq_timeline_event *events);
// Appends copies shifted to (last offset + gap); negative gaps and negative event offsets
// count as 0, so the array stays sorted. count, 0 for count <= 0, -2.
int tq_timeline_event_sequence_append_events(tq_timeline_event_sequence *seq, int64_t gap, int count,
                                             const tq_timeline_event *events);
// Inserts copies at beat at (negative event offsets count as 0) and moves later events so that
// the first of them starts gap (negative counts as 0) after the last inserted one, keeping
// their spacing. count, 0 for count <= 0, -2.
int tq_timeline_event_sequence_insert_events(tq_timeline_event_sequence *seq, int64_t at, int64_t gap, int count,
                                             const tq_timeline_event *events);
// Removes up to count events from index first. The number removed; -1 for a bad first; 0 for
// count <= 0.
int tq_timeline_event_sequence_remove_events(tq_timeline_event_sequence *seq, int first, int count);
// Offset plus duration of the last event; 0 when empty.
int64_t tq_timeline_event_sequence_get_duration(const tq_timeline_event_sequence *seq);
void tq_timeline_event_sequence_sort(tq_timeline_event_sequence *seq);
// Index of the first event at or after beat; -1 when empty or every event starts before beat.
int tq_timeline_event_sequence_search(const tq_timeline_event_sequence *seq, int64_t beat);
// Number of events of indexes first.. (at most max of them) whose offset lies in
// [start, start + length); the index of the first in *out_index.
int tq_timeline_event_sequence_get_window_start(const tq_timeline_event_sequence *seq, int first, int max,
                                                int64_t start, int64_t length, int *out_index);
// Number of events of the run that overlaps [start, start + length); its first index in
// *out_first.
int tq_timeline_event_sequence_get_window_overlap(const tq_timeline_event_sequence *seq, int first, int max,
                                                  int64_t start, int64_t length, int *out_first);
// Index of the next event to play in [start, start + length) from the cursor on; -1 for none.
int tq_timeline_event_sequence_get_next(const tq_timeline_event_sequence *seq, int64_t start, int64_t length);
// Index of the latest event of positive duration in [lo, hi) that covers beat; -1 for none.
// lo below 0 counts as 0, hi below 0 or beyond the end as the end.
int tq_timeline_event_sequence_find_region(const tq_timeline_event_sequence *seq, int lo, int hi, int64_t beat);

#endif
