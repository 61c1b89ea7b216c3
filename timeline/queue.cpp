#include "timeline/queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/pages.h"
#include "foundation/status.h"

namespace {

// Index differences are taken modulo the capacity into 0..capacity-1: once write has wrapped
// below read a plain % would go negative and make a full ring look empty.
int32_t wrap(int64_t v, int32_t capacity)
{
    const int64_t m = v % capacity;
    return (int32_t)(m < 0 ? m + capacity : m);
}

// How many of count events the reader can take now (from *r on).
int readable_now(const tq_timeline_event_queue *queue, int count, int32_t *r)
{
    *r = queue->read.load(std::memory_order_relaxed);
    const int32_t w = queue->write.load(std::memory_order_acquire);
    const int avail = wrap((int64_t)w - *r, queue->capacity);
    return count < avail ? count : avail;
}

int min3(int64_t a, int64_t b, int64_t c)
{
    int64_t m = a < b ? a : b;
    return (int)(m < c ? m : c);
}

// Writes one event into slot i: the new reference is taken before the slot's old one goes,
// so that rewriting a slot with the same payload never frees it. A slot at or past used was
// never written and holds nothing to release; slots skipped over on the way to it are
// emptied, so that every slot below used holds an event or none.
void store_slot(tq_timeline_event_queue *queue, int32_t i, const tq_timeline_event *event)
{
    tq_timeline_event *slot = &queue->slots[i];
    if (event->payload)
        tq_timeline_refcounted_incref(event->payload);
    if (i < queue->used) {
        if (slot->payload)
            tq_timeline_refcounted_decref(slot->payload);
    } else {
        if (i > queue->used)
            memset(static_cast<void *>(&queue->slots[queue->used]), 0,
                   sizeof(tq_timeline_event) * (size_t)(i - queue->used));
        queue->used = i + 1;
    }
    *slot = *event;
}

void release_slots(tq_timeline_event_queue *queue)
{
    for (int i = 0; i < queue->used; ++i) {
        if (queue->slots[i].payload)
            tq_timeline_refcounted_decref(queue->slots[i].payload);
    }
    queue->used = 0;
}

void reset_indexes(tq_timeline_event_queue *queue)
{
    queue->write.store(0, std::memory_order_release);
    queue->read.store(0, std::memory_order_release);
    queue->readable = 0;
    queue->writable = 0;
    queue->filled = 0;
}

} // namespace

// ---- Queue --------------------------------------------------------------------------------

int tq_timeline_event_queue_init(tq_timeline_event_queue *queue, int capacity)
{
    if (capacity < 2)
        return TQ_TIMELINE_ERR_GENERIC;
    // On pages of its own, which a slot brings in when the producer first writes it: a large
    // ring that has not run yet keeps out of memory (the allocator's recycled blocks would not).
    tq_timeline_event *slots =
        static_cast<tq_timeline_event *>(tq_timeline_pages_map(sizeof(tq_timeline_event) * (size_t)capacity));
    if (!slots)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    queue->capacity = capacity;
    queue->slots = slots;
    queue->used = 0;
    reset_indexes(queue);
    return 0;
}

void tq_timeline_event_queue_deinit(tq_timeline_event_queue *queue)
{
    if (queue->slots) {
        release_slots(queue);
        tq_timeline_pages_unmap(queue->slots, sizeof(tq_timeline_event) * (size_t)queue->capacity);
    }
    queue->slots = nullptr;
    queue->capacity = 0;
    queue->used = 0;
    reset_indexes(queue);
}

void tq_timeline_event_queue_clear(tq_timeline_event_queue *queue)
{
    if (queue->slots)
        release_slots(queue);
    reset_indexes(queue);
}

int tq_timeline_event_queue_get_length(const tq_timeline_event_queue *queue)
{
    return queue->capacity;
}

int tq_timeline_event_queue_push_begin(tq_timeline_event_queue *queue)
{
    queue->filled = 0;
    if (!queue->slots) {
        queue->writable = 0;
        return 0;
    }
    const int32_t w = queue->write.load(std::memory_order_relaxed);
    const int32_t r = queue->read.load(std::memory_order_acquire);
    queue->writable = queue->capacity - 1 - wrap((int64_t)w - r, queue->capacity);
    return queue->writable;
}

int tq_timeline_event_queue_push(tq_timeline_event_queue *queue, int at, int count, const tq_timeline_event *events)
{
    if (!events || at < 0 || count <= 0 || queue->writable - at <= 0)
        return 0;
    const int n = (int64_t)at + count <= queue->writable ? count : queue->writable - at;
    const int32_t w = queue->write.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        store_slot(queue, wrap((int64_t)w + at + i, queue->capacity), &events[i]);
    // Only an unbroken run from position 0 can be published: a position skipped over still
    // holds an event that was already read.
    if (at <= queue->filled && at + n > queue->filled)
        queue->filled = at + n;
    return n;
}

int tq_timeline_event_queue_push_end(tq_timeline_event_queue *queue, int count)
{
    const int n = count > 0 ? min3(count, queue->writable, queue->filled) : 0;
    if (n > 0) {
        const int32_t w = queue->write.load(std::memory_order_relaxed);
        queue->write.store(wrap((int64_t)w + n, queue->capacity), std::memory_order_release);
    }
    queue->writable = 0;
    queue->filled = 0;
    return n;
}

int tq_timeline_event_queue_poll_begin(tq_timeline_event_queue *queue)
{
    if (!queue->slots) {
        queue->readable = 0;
        return 0;
    }
    const int32_t r = queue->read.load(std::memory_order_relaxed);
    const int32_t w = queue->write.load(std::memory_order_acquire);
    queue->readable = wrap((int64_t)w - r, queue->capacity);
    return queue->readable;
}

static int queue_copy_out(tq_timeline_event_queue *queue, int at, int count, tq_timeline_event *out, bool incref)
{
    if (!out || at < 0 || count <= 0 || queue->readable - at <= 0)
        return 0;
    const int n = (int64_t)at + count <= queue->readable ? count : queue->readable - at;
    const int32_t r = queue->read.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        out[i] = queue->slots[wrap((int64_t)r + at + i, queue->capacity)];
        if (incref && out[i].payload)
            tq_timeline_refcounted_incref(out[i].payload);
    }
    return n;
}

int tq_timeline_event_queue_poll(tq_timeline_event_queue *queue, int at, int count, tq_timeline_event *out)
{
    return queue_copy_out(queue, at, count, out, true);
}

int tq_timeline_event_queue_poll_no_incref(tq_timeline_event_queue *queue, int at, int count, tq_timeline_event *out)
{
    return queue_copy_out(queue, at, count, out, false);
}

tq_timeline_event *tq_timeline_event_queue_peek_ptr(tq_timeline_event_queue *queue, int i)
{
    if (i < 0 || i >= queue->readable)
        return nullptr;
    const int32_t r = queue->read.load(std::memory_order_relaxed);
    return &queue->slots[wrap((int64_t)r + i, queue->capacity)];
}

int tq_timeline_event_queue_poll_end(tq_timeline_event_queue *queue, int count)
{
    const int n = count > 0 ? (count < queue->readable ? count : queue->readable) : 0;
    if (n > 0) {
        const int32_t r = queue->read.load(std::memory_order_relaxed);
        queue->read.store(wrap((int64_t)r + n, queue->capacity), std::memory_order_release);
    }
    queue->readable = 0;
    return n;
}

int tq_timeline_event_queue_push_raw(tq_timeline_event_queue *queue, int count, const tq_timeline_event *events)
{
    if (!queue->slots || !events || count <= 0)
        return 0;
    int32_t w = queue->write.load(std::memory_order_relaxed);
    const int32_t r = queue->read.load(std::memory_order_acquire);
    const int free_slots = queue->capacity - 1 - wrap((int64_t)w - r, queue->capacity);
    const int n = count < free_slots ? count : free_slots;
    for (int i = 0; i < n; ++i) {
        store_slot(queue, w, &events[i]);
        w = wrap((int64_t)w + 1, queue->capacity);
        queue->write.store(w, std::memory_order_release);
    }
    return n;
}

int tq_timeline_event_queue_poll_raw(tq_timeline_event_queue *queue, int count, tq_timeline_event *out)
{
    if (!queue->slots || count <= 0)
        return 0;
    int32_t r = 0;
    const int n = readable_now(queue, count, &r);
    for (int i = 0; i < n; ++i) {
        if (out) {
            out[i] = queue->slots[r];
            if (out[i].payload)
                tq_timeline_refcounted_incref(out[i].payload);
        }
        r = wrap((int64_t)r + 1, queue->capacity);
        queue->read.store(r, std::memory_order_release);
    }
    return n;
}

int tq_timeline_event_queue_poll_take(tq_timeline_event_queue *queue, int count, tq_timeline_event *out)
{
    if (!queue->slots || !out || count <= 0)
        return 0;
    int32_t r = 0;
    const int n = readable_now(queue, count, &r);
    for (int i = 0; i < n; ++i) {
        out[i] = queue->slots[r];
        queue->slots[r].payload = nullptr;
        r = r + 1 < queue->capacity ? r + 1 : 0;
    }
    if (n > 0)
        queue->read.store(r, std::memory_order_release);
    return n;
}

// ---- Heap ---------------------------------------------------------------------------------

namespace {

// Event order, with its two leading fields compared here before the full comparison.
inline bool before(const tq_timeline_event &a, const tq_timeline_event &b)
{
    if (a.offset != b.offset)
        return a.offset < b.offset;
    if (a.priority != b.priority)
        return a.priority < b.priority;
    return tq_timeline_event_cmp(&a, &b) < 0;
}

// Sift-down of x from the hole at index i, moving the hole instead of swapping. A child equal
// to x stays below it; between equal children the left one is taken.
void sift_down_from(tq_timeline_event_heap *heap, int i, const tq_timeline_event &x)
{
    tq_timeline_event *items = heap->items;
    for (;;) {
        int child = 2 * i + 1;
        if (child >= heap->count)
            break;
        if (child + 1 < heap->count && before(items[child + 1], items[child]))
            ++child;
        if (!before(items[child], x))
            break;
        items[i] = items[child];
        i = child;
    }
    items[i] = x;
}

// Refills the root after a pop with x, the former last event: the hole goes down along the
// smaller children to a leaf (one comparison a level) and x rises from there. x came from
// the bottom, so it seldom rises far: about half the comparisons of a plain sift-down.
void refill_root(tq_timeline_event_heap *heap, const tq_timeline_event &x)
{
    tq_timeline_event *items = heap->items;
    int i = 0;
    const int count = heap->count;
    for (;;) {
        int child = 2 * i + 1;
        if (child >= count)
            break;
        child += (int)(child + 1 < count && before(items[child + 1], items[child]));
        items[i] = items[child];
        i = child;
    }
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (!before(x, items[parent]))
            break;
        items[i] = items[parent];
        i = parent;
    }
    items[i] = x;
}

void tq_timeline_event_heap_heapify_(tq_timeline_event_heap *heap, int i)
{
    const tq_timeline_event x = heap->items[i];
    sift_down_from(heap, i, x);
}

} // namespace

int tq_timeline_event_heap_init(tq_timeline_event_heap *heap, int capacity)
{
    if (capacity <= 0)
        return TQ_TIMELINE_ERR_GENERIC;
    // On pages of its own, as the queue's slots: only items below count are read, each written
    // by the push that made it so.
    tq_timeline_event *items =
        static_cast<tq_timeline_event *>(tq_timeline_pages_map(sizeof(tq_timeline_event) * (size_t)capacity));
    if (!items)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    heap->capacity = capacity;
    heap->count = 0;
    heap->items = items;
    return 0;
}

void tq_timeline_event_heap_deinit(tq_timeline_event_heap *heap)
{
    tq_timeline_event_heap_clear(heap);
    tq_timeline_pages_unmap(heap->items, sizeof(tq_timeline_event) * (size_t)heap->capacity);
    heap->items = nullptr;
    heap->capacity = 0;
    heap->count = 0;
}

int tq_timeline_event_heap_push(tq_timeline_event_heap *heap, int n, const tq_timeline_event *events)
{
    if (!events || n <= 0)
        return 0;
    const int room = heap->capacity - heap->count;
    const int m = n < room ? n : room;
    for (int k = 0; k < m; ++k) {
        const tq_timeline_event &x = events[k];
        if (x.payload)
            tq_timeline_refcounted_incref(x.payload);
        int c = heap->count;
        while (c > 0) {
            const int parent = (c - 1) / 2;
            if (!before(x, heap->items[parent]))
                break;
            heap->items[c] = heap->items[parent];
            c = parent;
        }
        heap->items[c] = x;
        heap->count += 1;
    }
    return m < 0 ? 0 : m;
}

int tq_timeline_event_heap_pop(tq_timeline_event_heap *heap, int n, tq_timeline_event *out)
{
    if (n <= 0 || heap->count <= 0)
        return 0;
    const int m = n < heap->count ? n : heap->count;
    for (int k = 0; k < m; ++k) {
        if (out)
            out[k] = heap->items[0];
        else if (heap->items[0].payload)
            tq_timeline_refcounted_decref(heap->items[0].payload);
        heap->count -= 1;
        if (heap->count > 0) {
            const tq_timeline_event last = heap->items[heap->count];
            refill_root(heap, last);
        }
    }
    return m;
}

int tq_timeline_event_heap_replace_latest(tq_timeline_event_heap *heap, int n, const tq_timeline_event *events)
{
    if (!events || n <= 0 || n > heap->count)
        return 0;
    const auto before = [](const tq_timeline_event &a, const tq_timeline_event &b) {
        return tq_timeline_event_cmp(&a, &b) < 0;
    };
    struct candidate {
        tq_timeline_event event;
        bool offered;
    };
    constexpr int kChunk = 128; // bounds the scratch on the stack
    candidate scratch[2 * kChunk];
    int taken = 0;
    for (int done = 0; done < n;) {
        const int m = n - done < kChunk ? n - done : kChunk;
        tq_timeline_event *items = heap->items;
        tq_timeline_event *tail = items + heap->count - m;
        // The heap's m latest events to the tail, in no particular order.
        std::nth_element(items, tail, items + heap->count, before);
        for (int i = 0; i < m; ++i) {
            scratch[i] = {tail[i], false};
            scratch[m + i] = {events[done + i], true};
        }
        std::nth_element(scratch, scratch + m, scratch + 2 * m,
                         [&](const candidate &a, const candidate &b) { return before(a.event, b.event); });
        for (int i = 0; i < m; ++i) {
            tail[i] = scratch[i].event;
            if (scratch[i].offered) {
                ++taken;
                if (tail[i].payload)
                    tq_timeline_refcounted_incref(tail[i].payload);
            }
            const candidate &out = scratch[m + i];
            if (!out.offered && out.event.payload)
                tq_timeline_refcounted_decref(out.event.payload);
        }
        for (int i = heap->count / 2 - 1; i >= 0; --i)
            tq_timeline_event_heap_heapify_(heap, i);
        done += m;
    }
    return taken;
}

tq_timeline_event *tq_timeline_event_heap_peek(tq_timeline_event_heap *heap)
{
    return heap->count > 0 ? &heap->items[0] : nullptr;
}

void tq_timeline_event_heap_clear(tq_timeline_event_heap *heap)
{
    // Every event leaves, so their order does not matter: no sifting.
    for (int i = 0; i < heap->count; ++i)
        if (heap->items[i].payload)
            tq_timeline_refcounted_decref(heap->items[i].payload);
    heap->count = 0;
}

int tq_timeline_event_heap_get_length(const tq_timeline_event_heap *heap)
{
    return heap->capacity;
}

int tq_timeline_event_heap_get_num_events(const tq_timeline_event_heap *heap)
{
    return heap->count;
}

int tq_timeline_event_heap_get_num_available(const tq_timeline_event_heap *heap)
{
    return heap->capacity - heap->count;
}
