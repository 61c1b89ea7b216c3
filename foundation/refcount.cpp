#include "foundation/refcount.h"

#include "foundation/status.h"

tq_timeline_refcounted *tq_timeline_refcounted_init(tq_timeline_refcounted *obj, tq_timeline_refcounted_free_fn free_fn)
{
    obj->count.store(1, std::memory_order_relaxed);
    obj->free = free_fn;
    obj->copy = nullptr;
    return obj;
}

tq_timeline_refcounted *tq_timeline_refcounted_incref(tq_timeline_refcounted *obj)
{
    // Taking a reference needs no ordering: the taker already holds one.
    obj->count.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

tq_timeline_refcounted *tq_timeline_refcounted_decref(tq_timeline_refcounted *obj)
{
    if (!obj)
        return nullptr;
    // One compare-and-swap step, so a count already at 0 is never driven below it and only
    // the decrement that reaches 0 frees. Release publishes this holder's writes, acquire
    // lets the freeing thread see every other holder's.
    int32_t c = obj->count.load(std::memory_order_relaxed);
    do {
        if (c <= 0)
            return nullptr;
    } while (!obj->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (c - 1 == 0) {
        if (obj->free)
            obj->free(obj);
        return nullptr;
    }
    return obj;
}

int tq_timeline_refcounted_copy(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj)
{
    if (!obj || !obj->copy)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    return obj->copy(out, obj);
}

int tq_timeline_refcounted_free(tq_timeline_refcounted *obj)
{
    if (obj->count.load(std::memory_order_acquire) != 0)
        return TQ_TIMELINE_ERR_GENERIC;
    if (obj->free)
        obj->free(obj);
    return 0;
}

int tq_timeline_refcounted_get_refcount(const tq_timeline_refcounted *obj)
{
    return obj->count.load(std::memory_order_relaxed);
}
