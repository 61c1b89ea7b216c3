// The two containers that carry events: a single-producer/single-consumer ring without a lock,
// and a fixed-capacity binary min-heap in event order. Both copy event records by value.
#ifndef TQ_TIMELINE_QUEUE_H
#define TQ_TIMELINE_QUEUE_H

#include <atomic>
#include <cstdint>

#include "timeline/event.h"

// A ring of capacity slots holding at most capacity - 1 events (equal indexes mean empty).
//
// Every slot that was ever written holds one reference to its payload and keeps it after the
// event has been read; the producer releases it when it overwrites the slot, clear and deinit
// release it too. A consumer that keeps an event takes its own reference.
//
// Memory is touched only as the ring is used: the slots are not written until the producer
// first fills them, and clear and deinit visit only the slots written since init or the last
// clear (slots 0..used-1; a slot skipped over below a written one holds no event).
//
// Threads: exactly one producer and one consumer at a time. The producer writes the slots and
// write (published with release after the slots), the consumer reads the slots and read
// (published with release after it has copied them); each side reads the other's index with
// acquire. readable belongs to the consumer, writable, filled and used to the producer.
struct tq_timeline_event_queue {
    int32_t capacity;
    tq_timeline_event *slots;
    std::atomic<int32_t> write;
    std::atomic<int32_t> read;
    int32_t readable; // consumer's snapshot, set by poll_begin
    int32_t writable; // producer's snapshot, set by push_begin
    int32_t filled;   // positions 0..filled-1 after write written since push_begin
    int32_t used;     // slots 0..used-1 written since init or clear; the rest were never read
};

// 0; -1 when capacity is below 2; -2 out of memory.
int tq_timeline_event_queue_init(tq_timeline_event_queue *queue, int capacity);
void tq_timeline_event_queue_deinit(tq_timeline_event_queue *queue);
// Releases every slot's reference and empties the queue, in time proportional to the slots
// written since the last clear. Only while neither side is active.
void tq_timeline_event_queue_clear(tq_timeline_event_queue *queue);
// The capacity.
int tq_timeline_event_queue_get_length(const tq_timeline_event_queue *queue);

// Producer: push_begin snapshots and returns the free slots; push writes events at positions
// at.. of that snapshot without publishing them and returns the number written; push_end
// publishes the written positions (at most count, and only the unbroken run from position 0
// that was actually written) and returns their number.
int tq_timeline_event_queue_push_begin(tq_timeline_event_queue *queue);
int tq_timeline_event_queue_push(tq_timeline_event_queue *queue, int at, int count, const tq_timeline_event *events);
int tq_timeline_event_queue_push_end(tq_timeline_event_queue *queue, int count);

// Consumer: poll_begin snapshots and returns the readable events; poll copies events at
// positions at.. of that snapshot taking a reference for each copy; poll_no_incref copies
// without references (valid until the producer overwrites the slots); peek_ptr points at the
// i-th readable slot (nullptr outside the snapshot); poll_end consumes min(count, snapshot).
int tq_timeline_event_queue_poll_begin(tq_timeline_event_queue *queue);
int tq_timeline_event_queue_poll(tq_timeline_event_queue *queue, int at, int count, tq_timeline_event *out);
int tq_timeline_event_queue_poll_no_incref(tq_timeline_event_queue *queue, int at, int count, tq_timeline_event *out);
tq_timeline_event *tq_timeline_event_queue_peek_ptr(tq_timeline_event_queue *queue, int i);
int tq_timeline_event_queue_poll_end(tq_timeline_event_queue *queue, int count);

// One-shot calls without begin and end, publishing after every event. push_raw pushes
// min(count, free slots); poll_raw reads min(count, readable) taking a reference for each
// copy, or with out nullptr only skips them. Both return the number moved.
int tq_timeline_event_queue_push_raw(tq_timeline_event_queue *queue, int count, const tq_timeline_event *events);
int tq_timeline_event_queue_poll_raw(tq_timeline_event_queue *queue, int count, tq_timeline_event *out);
// For a ring whose producer and consumer are one thread: moves min(count, readable) events
// into out together with the references their slots held, leaving the slots empty, so that a
// payload no one else took is held by out alone. The number moved.
int tq_timeline_event_queue_poll_take(tq_timeline_event_queue *queue, int count, tq_timeline_event *out);
// For the consumer: true when the ring holds no event (what poll_begin would count as 0).
inline bool tq_timeline_event_queue_is_empty(const tq_timeline_event_queue *queue)
{
    return queue->write.load(std::memory_order_acquire) == queue->read.load(std::memory_order_relaxed);
}

// Each event in the heap holds one reference, taken by push; pop hands it to the caller (or
// releases it when no buffer is given). Only items 0..count-1 are ever read, so the items
// are touched only as the heap fills. One thread at a time, under its owner's lock.
struct tq_timeline_event_heap {
    int32_t capacity;
    int32_t count;
    tq_timeline_event *items; // binary-heap order: index 0 first; children 2i + 1 and 2i + 2
};

// 0; -1 when capacity is 0 or below; -2 out of memory.
int tq_timeline_event_heap_init(tq_timeline_event_heap *heap, int capacity);
void tq_timeline_event_heap_deinit(tq_timeline_event_heap *heap);
// Inserts min(n, free) events taking a reference on each; the number inserted. A full heap
// is not an error here: callers that must report it return -8 themselves.
int tq_timeline_event_heap_push(tq_timeline_event_heap *heap, int n, const tq_timeline_event *events);
// Removes min(n, count) events in event order, into out with their references, or releasing
// them when out is nullptr. The number removed.
int tq_timeline_event_heap_pop(tq_timeline_event_heap *heap, int n, tq_timeline_event *out);
// Offers n events to a heap that holds at least n (normally a full one): of the heap's n
// latest events and the n offered, the n earliest in event order stay (an offered one with
// a new reference) and the other n leave (a heap event's reference is released, an offered
// one is not taken). The number of offered events taken; 0 when n <= 0 or n is above the
// number of events.
int tq_timeline_event_heap_replace_latest(tq_timeline_event_heap *heap, int n, const tq_timeline_event *events);
// The first event in event order (it stays in the heap); nullptr when empty.
tq_timeline_event *tq_timeline_event_heap_peek(tq_timeline_event_heap *heap);
// Removes every event releasing its reference, in time proportional to the events held.
void tq_timeline_event_heap_clear(tq_timeline_event_heap *heap);
int tq_timeline_event_heap_get_length(const tq_timeline_event_heap *heap);
int tq_timeline_event_heap_get_num_events(const tq_timeline_event_heap *heap);
int tq_timeline_event_heap_get_num_available(const tq_timeline_event_heap *heap);

#endif
