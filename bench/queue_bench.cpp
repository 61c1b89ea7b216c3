// Event queue and heap throughput, in events per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "timeline/queue.h"

static void BM_QueuePushPoll(benchmark::State &state)
{
    tq_timeline_event_queue q;
    tq_timeline_event_queue_init(&q, 8192);
    const int batch = (int)state.range(0);
    std::vector<tq_timeline_event> in(batch), out(batch);
    for (int i = 0; i < batch; ++i)
        tq_timeline_event_init(&in[i], 1, i, 0, nullptr);
    for (auto _ : state) {
        // The push is bracketed by begin and end calls, and the end call commits only the n events
        // the push returned, which may be fewer than batch.
        tq_timeline_event_queue_push_begin(&q);
        const int n = tq_timeline_event_queue_push(&q, 0, batch, in.data());
        tq_timeline_event_queue_push_end(&q, n);
        // Polling asks for up to batch events, so whatever the push committed comes back out
        // before the next iteration.
        tq_timeline_event_queue_poll_begin(&q);
        const int m = tq_timeline_event_queue_poll(&q, 0, batch, out.data());
        tq_timeline_event_queue_poll_end(&q, m);
        benchmark::DoNotOptimize(out.data());
    }
    // The item count assumes each iteration moved the whole batch, whatever n and m were.
    state.SetItemsProcessed(state.iterations() * batch);
    tq_timeline_event_queue_deinit(&q);
}
BENCHMARK(BM_QueuePushPoll)->Arg(1)->Arg(64)->Arg(1024);

static void BM_HeapPushPop(benchmark::State &state)
{
    const int n = (int)state.range(0);
    tq_timeline_event_heap h;
    tq_timeline_event_heap_init(&h, n);
    std::vector<tq_timeline_event> in(n), out(n);
    // A fixed-seed xorshift fills the events with the same pseudo-random values below 1000000 on
    // every run.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        tq_timeline_event_init(&in[i], 1, (int64_t)(x % 1000000), 0, nullptr);
    }
    for (auto _ : state) {
        // All n events go in, then all n come out in the pop.
        tq_timeline_event_heap_push(&h, n, in.data());
        tq_timeline_event_heap_pop(&h, n, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    tq_timeline_event_heap_deinit(&h);
}
BENCHMARK(BM_HeapPushPop)->Arg(64)->Arg(1024)->Arg(8192);

BENCHMARK_MAIN();
