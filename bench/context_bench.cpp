// A context playing lanes of dense note events through one output sink each, in events per
// second (lane events played, passed through the sinks and collected in the out heap). The
// argument "lanes" is the number of lanes; the cost per event should grow with log(lanes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "timeline/context.h"

namespace {

constexpr int EVENTS_PER_LANE = 1000;
constexpr int64_t SPACING = 10000; // 100 events per beat
constexpr int64_t STEP = 100000;   // 100 ms control steps at 60 BPM

void make_lane(tq_timeline_context *c, int index)
{
    std::vector<tq_timeline_event> events((size_t)EVENTS_PER_LANE);
    for (int k = 0; k < EVENTS_PER_LANE; ++k) {
        tq_timeline_osc_value v[2];
        memset(v, 0, sizeof v);
        v[0].f = (float)(k % 7);
        v[1].f = 0.8f;
        uint8_t buf[64];
        const int size = tq_timeline_osc_message_encode(buf, sizeof buf, "/on", 3, "ff", 2, v, nullptr);
        tq_timeline_event_init_osc(&events[(size_t)k], k * SPACING, SPACING / 2, buf, (uint32_t)size);
    }
    tq_timeline_event_sequence *seq = nullptr;
    tq_timeline_event_sequence_new(&seq, EVENTS_PER_LANE, events.data());
    tq_timeline_lane_set_sequence(tq_timeline_context_get_lane(c, index), seq);
    tq_timeline_refcounted_decref(&seq->ref);
    for (auto &e : events)
        tq_timeline_event_deinit(&e);
    tq_timeline_context_append_sink(c, tq_timeline_output_sink_new(&c->clock));
    tq_timeline_context_connect_sink(c, index, index);
}

void BM_ContextPlayLanes(benchmark::State &state)
{
    const int lanes = (int)state.range(0);
    tq_timeline_context *c = tq_timeline_context_new();
    tq_timeline_context_append_lanes(c, lanes);
    for (int l = 0; l < lanes; ++l)
        make_lane(c, l);
    const int64_t end = EVENTS_PER_LANE * SPACING;
    int64_t played = 0;
    for (auto _ : state) {
        tq_timeline_context_start(c, 0);
        for (int64_t now = STEP; now <= end + STEP; now += STEP) {
            tq_timeline_context_process(c, now);
            const int n = tq_timeline_event_heap_get_num_events(&c->out_heap);
            played += n;
            tq_timeline_event_heap_pop(&c->out_heap, n, nullptr);
        }
    }
    if (played != (int64_t)state.iterations() * lanes * EVENTS_PER_LANE)
        state.SkipWithError("not every event left the context");
    state.SetItemsProcessed(played);
    tq_timeline_context_free(c);
}
BENCHMARK(BM_ContextPlayLanes)->ArgName("lanes")->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
