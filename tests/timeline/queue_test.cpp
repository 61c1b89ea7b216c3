#include "timeline/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "foundation/status.h"
#include "tests/engine/alloc_util.h"
#include "tests/support.h"

namespace {

using test_support::counting_live;
using test_support::counting_new;
using test_support::counting_payload;

// An OSC-typed event holding the only reference to a fresh counting payload.
tq_timeline_event make_event(int64_t offset, int value = 0)
{
    counting_payload *p = counting_new(value, false);
    tq_timeline_event e;
    tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_OSC, offset, 0, &p->ref);
    tq_timeline_refcounted_decref(&p->ref);
    return e;
}

int refs(const tq_timeline_event &e)
{
    return tq_timeline_refcounted_get_refcount(e.payload);
}

class QueueTest : public test_support::counting_test {
protected:
    // Moves the queue's indexes forward by pushing and consuming events without payloads.
    static void advance(tq_timeline_event_queue *q, int n)
    {
        tq_timeline_event e;
        tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_NONE, 0, 0, nullptr);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(tq_timeline_event_queue_push_raw(q, 1, &e), 1);
            ASSERT_EQ(tq_timeline_event_queue_poll_raw(q, 1, nullptr), 1);
        }
    }
};

// ---- Queue --------------------------------------------------------------------------------

TEST_F(QueueTest, CapacityAndSnapshots)
{
    tq_timeline_event_queue q;
    EXPECT_EQ(tq_timeline_event_queue_init(&q, 1), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_event_queue_init(&q, 0), TQ_TIMELINE_ERR_GENERIC);
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 4), 0);
    EXPECT_EQ(tq_timeline_event_queue_get_length(&q), 4);

    tq_timeline_event evs[4] = {make_event(1, 1), make_event(2, 2), make_event(3, 3), make_event(4, 4)};
    EXPECT_EQ(tq_timeline_event_queue_push_begin(&q), 3);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 0, 4, evs), 3);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 4), 3);
    EXPECT_EQ(tq_timeline_event_queue_push_begin(&q), 0);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 0, 1, &evs[3]), 0);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 1), 0);

    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 3);
    EXPECT_EQ(tq_timeline_event_queue_peek_ptr(&q, 3), nullptr);
    EXPECT_EQ(tq_timeline_event_queue_peek_ptr(&q, -1), nullptr);
    EXPECT_EQ(tq_timeline_event_queue_peek_ptr(&q, 2)->offset, 3);
    tq_timeline_event out[3];
    EXPECT_EQ(tq_timeline_event_queue_poll_no_incref(&q, 1, 5, out), 2);
    EXPECT_EQ(out[0].offset, 2);
    EXPECT_EQ(out[1].offset, 3);
    EXPECT_EQ(tq_timeline_event_queue_poll(&q, 3, 1, out), 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_end(&q, 2), 2);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 1);
    EXPECT_EQ(tq_timeline_event_queue_poll_end(&q, 5), 1);
    EXPECT_EQ(tq_timeline_event_queue_poll_end(&q, 5), 0); // without a new poll_begin
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 0);

    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
    tq_timeline_event_queue_deinit(&q);
}

TEST_F(QueueTest, PushAtOffsetPublishesOnlyWrittenRun)
{
    tq_timeline_event_queue q;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 4), 0);
    tq_timeline_event evs[5] = {make_event(10), make_event(11), make_event(12), make_event(13), make_event(14)};

    // Positions 0 and 1 are skipped: the slot of position 2 is written, nothing is published.
    ASSERT_EQ(tq_timeline_event_queue_push_begin(&q), 3);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 2, 5, evs), 1);
    EXPECT_EQ(q.slots[2].offset, 10);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 3), 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 0);

    // Filling the run in two calls publishes both; push_end never exceeds what was written.
    ASSERT_EQ(tq_timeline_event_queue_push_begin(&q), 3);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 0, 1, &evs[1]), 1);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 1, 1, &evs[2]), 1);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 3), 2);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 2);
    EXPECT_EQ(tq_timeline_event_queue_peek_ptr(&q, 0)->offset, 11);
    EXPECT_EQ(tq_timeline_event_queue_peek_ptr(&q, 1)->offset, 12);
    tq_timeline_event_queue_poll_end(&q, 2);

    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
    tq_timeline_event_queue_deinit(&q);
}

TEST_F(QueueTest, WrapAroundNeverOverwritesUnread)
{
    tq_timeline_event_queue q;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 4), 0);
    advance(&q, 1); // read and write at 1
    tq_timeline_event a = make_event(100), b = make_event(101), c = make_event(102), d = make_event(103);
    ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &a), 1);
    ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &b), 1);
    EXPECT_EQ(q.write.load(), 3);
    EXPECT_EQ(q.read.load(), 1);
    EXPECT_EQ(tq_timeline_event_queue_push_begin(&q), 1); // used 2
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 2);
    EXPECT_EQ(tq_timeline_event_queue_push(&q, 0, 1, &c), 1);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 1), 1);
    EXPECT_EQ(q.write.load(), 0); // wrapped below read

    // Write below read: the ring is full and must stay so.
    EXPECT_EQ(tq_timeline_event_queue_push_begin(&q), 0);
    EXPECT_EQ(tq_timeline_event_queue_push_end(&q, 1), 0);
    EXPECT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &d), 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 3);
    tq_timeline_event out[3];
    ASSERT_EQ(tq_timeline_event_queue_poll_raw(&q, 3, out), 3);
    EXPECT_EQ(out[0].offset, 100);
    EXPECT_EQ(out[1].offset, 101);
    EXPECT_EQ(out[2].offset, 102);
    for (auto &e : out)
        tq_timeline_event_deinit(&e);
    EXPECT_EQ(tq_timeline_event_queue_poll_raw(&q, 1, out), 0);

    for (auto *e : {&a, &b, &c, &d})
        tq_timeline_event_deinit(e);
    tq_timeline_event_queue_deinit(&q);
}

TEST_F(QueueTest, SlotsKeepTheirReferenceUntilOverwritten)
{
    tq_timeline_event_queue q;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 2), 0);
    tq_timeline_event e = make_event(1);
    ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &e), 1);
    EXPECT_EQ(refs(e), 2);
    tq_timeline_refcounted *payload = e.payload;
    tq_timeline_event_deinit(&e); // the producer lets go of its own record

    tq_timeline_event got;
    ASSERT_EQ(tq_timeline_event_queue_poll_raw(&q, 1, &got), 1);
    EXPECT_EQ(got.payload, payload);
    EXPECT_EQ(refs(got), 2);
    tq_timeline_event_deinit(&got);
    EXPECT_EQ(counting_live.load(), 1); // the slot's reference still holds it
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(payload), 1);

    // Overwriting the slot (the ring has two, write wrapped back to 0) releases it.
    tq_timeline_event f = make_event(2), g = make_event(3);
    ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &f), 1);
    ASSERT_EQ(tq_timeline_event_queue_poll_raw(&q, 1, nullptr), 1);
    ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 1, &g), 1);
    EXPECT_EQ(counting_live.load(), 2); // f and g; the first payload is gone
    tq_timeline_event_deinit(&f);
    tq_timeline_event_deinit(&g);

    // Clear releases whatever the slots hold.
    tq_timeline_event_queue_clear(&q);
    EXPECT_EQ(counting_live.load(), 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 0);
    EXPECT_EQ(tq_timeline_event_queue_push_begin(&q), 1);
    tq_timeline_event_queue_deinit(&q);
}

// A ring read on the thread that writes it can hand the slots' references over: the slots
// are left empty, so the payloads are held by what was polled alone.
TEST_F(QueueTest, PollTakeHandsTheSlotsReferencesOver)
{
    tq_timeline_event_queue q;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 3), 0);
    for (int round = 0; round < 3; ++round) { // the indexes wrap on the way
        tq_timeline_event in[2] = {make_event(1), make_event(2)};
        ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 2, in), 2);
        tq_timeline_event_deinit(&in[0]);
        tq_timeline_event_deinit(&in[1]);
        EXPECT_FALSE(tq_timeline_event_queue_is_empty(&q));
        tq_timeline_event out[3];
        ASSERT_EQ(tq_timeline_event_queue_poll_take(&q, 3, out), 2);
        EXPECT_TRUE(tq_timeline_event_queue_is_empty(&q));
        EXPECT_EQ(out[0].offset, 1);
        EXPECT_EQ(out[1].offset, 2);
        EXPECT_EQ(refs(out[0]), 1);
        EXPECT_EQ(refs(out[1]), 1);
        tq_timeline_event_deinit(&out[0]);
        tq_timeline_event_deinit(&out[1]);
        EXPECT_EQ(counting_live.load(), 0);
    }
    tq_timeline_event_queue_deinit(&q);
}

// A large ring and heap that hold a few events take memory for those few: creating them,
// using them, clearing and releasing them touch nothing beyond the slots written.
TEST_F(QueueTest, MemoryFollowsUseNotCapacity)
{
    constexpr int kCapacity = 1 << 19; // 28 MiB of slots each
    constexpr long kSlack = 4L << 20;
    const long before = alloc_test::resident_bytes();
    if (before < 0)
        GTEST_SKIP() << "resident memory cannot be read here";
    tq_timeline_event_queue q;
    tq_timeline_event_heap h;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, kCapacity), 0);
    ASSERT_EQ(tq_timeline_event_heap_init(&h, kCapacity), 0);
    tq_timeline_event evs[3] = {make_event(3), make_event(1), make_event(2)};
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(tq_timeline_event_queue_push_raw(&q, 3, evs), 3);
        ASSERT_EQ(tq_timeline_event_queue_poll_raw(&q, 2, nullptr), 2);
        ASSERT_EQ(tq_timeline_event_heap_push(&h, 3, evs), 3);
        tq_timeline_event first;
        ASSERT_EQ(tq_timeline_event_heap_pop(&h, 1, &first), 1);
        EXPECT_EQ(first.offset, 1);
        tq_timeline_event_deinit(&first);
        tq_timeline_event_queue_clear(&q);
        tq_timeline_event_heap_clear(&h);
        EXPECT_EQ(tq_timeline_event_queue_poll_begin(&q), 0);
        EXPECT_EQ(tq_timeline_event_heap_get_num_events(&h), 0);
    }
    EXPECT_LT(alloc_test::resident_bytes() - before, kSlack);
    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
    EXPECT_EQ(counting_live.load(), 0); // clear released every slot's and item's reference
    tq_timeline_event_queue_deinit(&q);
    tq_timeline_event_heap_deinit(&h);
}

TEST_F(QueueTest, ProducerAndConsumerThreads)
{
    constexpr int total = 200000;
    tq_timeline_event_queue q;
    ASSERT_EQ(tq_timeline_event_queue_init(&q, 64), 0);

    std::thread producer([&] {
        int next = 0;
        while (next < total) {
            const int room = tq_timeline_event_queue_push_begin(&q);
            int written = 0;
            for (int i = 0; i < room && next < total; ++i, ++next) {
                tq_timeline_event e = make_event(next, next);
                written += tq_timeline_event_queue_push(&q, i, 1, &e);
                tq_timeline_event_deinit(&e);
            }
            tq_timeline_event_queue_push_end(&q, written);
            if (written == 0)
                std::this_thread::yield();
        }
    });

    int expected = 0;
    bool in_order = true;
    tq_timeline_event batch[16];
    while (expected < total) {
        const int n = std::min(tq_timeline_event_queue_poll_begin(&q), 16);
        const int got = tq_timeline_event_queue_poll(&q, 0, n, batch);
        for (int i = 0; i < got; ++i) {
            const auto *p = reinterpret_cast<const counting_payload *>(batch[i].payload);
            in_order &= batch[i].offset == expected && p->value == expected;
            ++expected;
            tq_timeline_event_deinit(&batch[i]);
        }
        tq_timeline_event_queue_poll_end(&q, got);
        if (got == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(expected, total);
    EXPECT_LE(counting_live.load(), 64); // only what the slots still hold
    tq_timeline_event_queue_deinit(&q);
}

// ---- Heap ---------------------------------------------------------------------------------

TEST_F(QueueTest, HeapPopsInEventOrder)
{
    tq_timeline_event_heap h;
    EXPECT_EQ(tq_timeline_event_heap_init(&h, 0), TQ_TIMELINE_ERR_GENERIC);
    ASSERT_EQ(tq_timeline_event_heap_init(&h, 8), 0);
    tq_timeline_event evs[4] = {make_event(5), make_event(1), make_event(3), make_event(1)};
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 4, evs), 4);
    EXPECT_EQ(tq_timeline_event_heap_peek(&h)->offset, 1);
    EXPECT_EQ(refs(evs[0]), 2);
    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
    EXPECT_EQ(counting_live.load(), 4); // the heap's references

    tq_timeline_event out[4];
    EXPECT_EQ(tq_timeline_event_heap_pop(&h, 10, out), 4);
    EXPECT_EQ(out[0].offset, 1);
    EXPECT_EQ(out[1].offset, 1);
    EXPECT_EQ(out[2].offset, 3);
    EXPECT_EQ(out[3].offset, 5);
    EXPECT_EQ(tq_timeline_event_heap_peek(&h), nullptr);
    EXPECT_EQ(tq_timeline_event_heap_pop(&h, 1, out), 0);
    for (auto &e : out) {
        EXPECT_EQ(refs(e), 1); // moved out with the heap's reference
        tq_timeline_event_deinit(&e);
    }

    // Equal in offset, priority, type and lane: the shorter one first.
    tq_timeline_event a = make_event(7), b = make_event(7);
    a.duration = 9;
    b.duration = 2;
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 1, &a), 1);
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 1, &b), 1);
    EXPECT_EQ(tq_timeline_event_heap_peek(&h)->duration, 2);
    tq_timeline_event_deinit(&a);
    tq_timeline_event_deinit(&b);
    // pop without a buffer releases and still counts.
    EXPECT_EQ(tq_timeline_event_heap_pop(&h, 5, nullptr), 2);
    EXPECT_EQ(counting_live.load(), 0);
    tq_timeline_event_heap_deinit(&h);
}

TEST_F(QueueTest, HeapCapacityAndRandomOrder)
{
    tq_timeline_event_heap h;
    ASSERT_EQ(tq_timeline_event_heap_init(&h, 3), 0);
    tq_timeline_event evs[3] = {make_event(1), make_event(2), make_event(3)};
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 2, evs), 2);
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 3, evs), 1); // one free slot: only the first
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&h), 3);
    EXPECT_EQ(tq_timeline_event_heap_get_num_available(&h), 0);
    EXPECT_EQ(tq_timeline_event_heap_get_length(&h), 3);
    EXPECT_EQ(tq_timeline_event_heap_push(&h, 1, &evs[2]), 0);
    EXPECT_EQ(refs(evs[0]), 3);
    EXPECT_EQ(refs(evs[2]), 1);
    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
    tq_timeline_event_heap_deinit(&h); // releases what is left
    EXPECT_EQ(counting_live.load(), 0);

    // Interleaved pushes and pops of random events always yield the smallest remaining one.
    ASSERT_EQ(tq_timeline_event_heap_init(&h, 512), 0);
    std::mt19937 rng(7);
    std::vector<tq_timeline_event> shadow;
    for (int round = 0; round < 2000; ++round) {
        if (rng() % 3 != 0 && tq_timeline_event_heap_get_num_available(&h) > 0) {
            tq_timeline_event e;
            tq_timeline_event_init(&e, 1 + rng() % 2, (int64_t)(rng() % 50) - 25, rng() % 4, nullptr);
            e.priority = (int32_t)(rng() % 3) - 1;
            e.lane_index = (int32_t)(rng() % 3) - 1;
            ASSERT_EQ(tq_timeline_event_heap_push(&h, 1, &e), 1);
            shadow.push_back(e);
        } else if (!shadow.empty()) {
            auto it = std::min_element(shadow.begin(), shadow.end(),
                                       [](const auto &x, const auto &y) { return tq_timeline_event_cmp(&x, &y) < 0; });
            tq_timeline_event got;
            ASSERT_EQ(tq_timeline_event_heap_pop(&h, 1, &got), 1);
            ASSERT_EQ(tq_timeline_event_cmp(&got, &*it), 0) << "round " << round;
            shadow.erase(it);
        }
    }
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&h), (int)shadow.size());
    tq_timeline_event_heap_deinit(&h);
}

} // namespace
