// Track construction under allocation failure: the n-th allocation of tq_timeline_track_init
// fails, for every n until construction needs no more. Each failure must leave nothing
// allocated and the model with the caller; the sanitizer builds check for leaks and double
// frees.
//
// The allocator is replaced for this executable only. Allocations go to the sanitizer's
// allocator when there is one (its interceptors are weak definitions that these strong ones
// override) and to the C library's otherwise.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "engine/alloc_util.h"
#include "engine/engine_util.h"
#include "foundation/log.h"
#include "foundation/status.h"


namespace {

// Allocations left before the one that fails; armed only on the thread under test.
thread_local long countdown = -1;
thread_local bool fired = false;

} // namespace

#ifndef TQ_ALLOC_TEST_UNSUPPORTED

namespace {

TQ_ALLOC_TEST_UNINSTRUMENTED bool fail_now()
{
    if (countdown < 0)
        return false;
    if (countdown-- > 0)
        return false;
    fired = true;
    return true;
}

} // namespace

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *malloc(size_t n)
{
    if (fail_now())
        return nullptr;
    return alloc_test::real_malloc(n);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *calloc(size_t n, size_t size)
{
    if (fail_now())
        return nullptr;
    return alloc_test::real_calloc(n, size);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *realloc(void *p, size_t n)
{
    if (n > 0 && fail_now())
        return nullptr;
    return alloc_test::real_realloc(p, n);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void free(void *p)
{
    alloc_test::real_free(p);
}

#endif

namespace {

const char kDoc[] =
    "{\"name\": \"t\", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 8000000,"
    " \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 1000000, \"pitch\": 60, \"velocity\": 100},"
    " {\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 1000000, \"pitch\": 62, \"velocity\": 100}]},"
    " {\"id\": \"a\", \"type\": \"audio_source\", \"items\": [{\"type\": \"audio_source\", \"id\": \"m\","
    " \"duration\": 1000000}]}],"
    " \"tempi\": [[0, 1000000]], \"roots\": [[0, 2]],"
    " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\", \"a\"], \"script\": \"sc\","
    " \"b\": {\"n\": {\"type\": \"note\"}, \"s\": {\"type\": \"script\"}, \"o\": {\"type\": \"audio\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}, {\"value\": [\"b\", \"s\"]}, {\"value\": [\"b\", \"o\"]}]},"
    " {\"id\": \"q\", \"name\": \"q\", \"type\": \"stinger\", \"sequences\": [\"s\"],"
    " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
    " \"media\": [{\"id\": \"m\", \"type\": \"audio\", \"data\": {\"uri\": \"m.wav\"}}],"
    " \"markers\": [{\"id\": \"k\", \"name\": \"part: a\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000},"
    " {\"id\": \"l\", \"name\": \"x\", \"type\": \"script\", \"offset\": 0, \"data\": {\"script\": \"sc\","
    " \"function\": \"f\"}}]}";

TEST(TrackAlloc, EveryFailingAllocationLeavesNothingBehind)
{
    TQ_ALLOC_TEST_SKIP();
    const unsigned saved = tq_timeline_logger_get_log_level();
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    int failures = 0;
    bool built = false;
    // Until an attempt in which no allocation failed: a failure construction survives (a
    // sink that could not be made, say) ends in a smaller track, not the end of the test.
    for (long n = 0; n < 5000 && !built; ++n) {
        tq_timeline_track_model *m = engine_test::read_model(kDoc);
        ASSERT_NE(m, nullptr);
        auto *t = static_cast<tq_timeline_track *>(calloc(1, sizeof(tq_timeline_track)));
        ASSERT_NE(t, nullptr);
        countdown = n;
        fired = false;
        const int r = tq_timeline_track_init(t, m);
        countdown = -1;
        if (r == 0) {
            built = !fired;
            EXPECT_GT(tq_timeline_context_get_num_lanes(t->context), 8);
            tq_timeline_track_deinit(t); // frees the model with the track
        } else {
            ++failures;
            EXPECT_LT(r, 0);
            EXPECT_EQ(t->model, nullptr);
            EXPECT_EQ(t->context, nullptr);
            // The model is still whole and ours to free.
            EXPECT_EQ(tq_timeline_array_get_length(&m->performers), 2);
            engine_test::free_model(m);
        }
        free(t);
    }
    tq_timeline_logger_set_log_level(saved);
    EXPECT_TRUE(built);
    EXPECT_GT(failures, 10);
}

} // namespace
