// Reference counting of event payloads. Every payload (event sequence, logic record, OSC
// message) starts with this header in the same allocation, followed by its own fields.
//
// The producer and the consumer of an event queue take and release references to the same
// payload on different threads, so the count changes only by atomic increments and
// decrements and exactly one decrement brings it to 0.
#ifndef TQ_FOUNDATION_REFCOUNT_H
#define TQ_FOUNDATION_REFCOUNT_H

#include <atomic>
#include <cstdint>

struct tq_timeline_refcounted;

// Releases the whole object: payload contents and the block itself.
typedef void (*tq_timeline_refcounted_free_fn)(tq_timeline_refcounted *obj);
// Stores an independent deep copy with a count of 1 in *out; 0 or a status code.
typedef int (*tq_timeline_refcounted_copy_fn)(tq_timeline_refcounted **out, const tq_timeline_refcounted *src);

struct tq_timeline_refcounted {
    std::atomic<int32_t> count;          // number of references; 1 after init
    tq_timeline_refcounted_free_fn free; // set by init
    tq_timeline_refcounted_copy_fn copy; // stored by the payload's constructor after init
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the count keeps the size of an i32");
static_assert(std::atomic<int32_t>::is_always_lock_free, "payload counts must not take a lock");

// Count 1, free operation stored; returns obj. The copy operation is left nullptr for the
// constructor to store.
tq_timeline_refcounted *tq_timeline_refcounted_init(tq_timeline_refcounted *obj,
                                                    tq_timeline_refcounted_free_fn free_fn);
// One atomic increment; returns obj (which must not be nullptr).
tq_timeline_refcounted *tq_timeline_refcounted_incref(tq_timeline_refcounted *obj);
// nullptr for nullptr, and nullptr without change when the count is already 0 or below. Otherwise
// one atomic decrement: the caller whose decrement reaches 0 calls the free operation and
// gets nullptr; the others get obj back. Callers store the result back into their pointer.
tq_timeline_refcounted *tq_timeline_refcounted_decref(tq_timeline_refcounted *obj);
// The copy operation's result (a new object with count 1 in *out); -7 without one.
int tq_timeline_refcounted_copy(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj);
// -1 when the count is not 0; otherwise calls the free operation (if any) and returns 0.
int tq_timeline_refcounted_free(tq_timeline_refcounted *obj);
int tq_timeline_refcounted_get_refcount(const tq_timeline_refcounted *obj);

#endif
