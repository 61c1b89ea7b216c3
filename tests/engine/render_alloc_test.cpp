// The render path allocates and frees nothing: every allocation and release made on this
// thread while a render call runs is counted, over seconds of a playing track with sampler
// voices, a plate reverb on a send, a file item, a fade and seeks.
//
// The allocator is replaced for this executable only (operator new reaches it through
// malloc). Allocations go to the sanitizer's allocator when there is one (its interceptors
// are weak definitions that these strong ones override) and to the C library's otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "audio/audio_fixture_util.h"
#include "audio/file_player.h"
#include "engine/alloc_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/log.h"


namespace {

thread_local bool armed = false;
thread_local long allocations = 0;
thread_local long releases = 0;

} // namespace

#ifndef TQ_ALLOC_TEST_UNSUPPORTED

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *malloc(size_t n)
{
    if (armed)
        ++allocations;
    return alloc_test::real_malloc(n);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *calloc(size_t n, size_t size)
{
    if (armed)
        ++allocations;
    return alloc_test::real_calloc(n, size);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void *realloc(void *p, size_t n)
{
    if (armed)
        ++allocations;
    return alloc_test::real_realloc(p, n);
}

extern "C" TQ_ALLOC_TEST_UNINSTRUMENTED void free(void *p)
{
    if (armed && p)
        ++releases;
    alloc_test::real_free(p);
}

#endif

namespace {

using ctx_test::vf;
using ctx_test::vh;
using ctx_test::vi;

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR), true);

void queue_render_event(tembric_engine *e, int64_t time, const char *address, const char *tags,
                        const std::vector<tq_timeline_osc_value> &values)
{
    tq_timeline_event ev = ctx_test::osc_event(time, address, tags, values);
    EXPECT_EQ(tq_timeline_event_queue_push_raw(&e->render_queue, 1, &ev), 1);
    tq_timeline_event_deinit(&ev);
}

TEST(RenderAllocations, NoneWhilePlaying)
{
    TQ_ALLOC_TEST_SKIP();
    // The counter works: an allocation while armed is seen. Called through a pointer the
    // compiler cannot see through, or an optimiser drops the pair.
    void *(*volatile allocate)(size_t) = malloc;
    void (*volatile release)(void *) = free;
    armed = true;
    release(allocate(16));
    armed = false;
    ASSERT_EQ(allocations, 1);
    ASSERT_EQ(releases, 1);
    allocations = releases = 0;

    AudioTempDir dir;
    const std::string path = dir.path + "/loop.wav";
    ASSERT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 44100 * 5,
                                 [](long i, int) { return sine_value(i, 330.0, 44100); }));
    const std::vector<char> wav = audio_read_bytes(path);

    engine_test::engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 512), 0);
    const int id = engine_test::add_mixed(e.get(), 4, wav);
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    std::vector<float> l(512), r(512), inter(1024);
    float *bufs[2] = {l.data(), r.data()};
    float peak = 0.0f;
    bool file_played = false;
    const int blocks = 48000 * 6 / 512; // past the loop's jump at 4 s
    for (int k = 0; k < blocks; ++k) {
        tembric_process(e.get(), -1);
        if (k == 200) {
            const int64_t now = e->clock.time_end;
            queue_render_event(e.get(), now, "/audio/fade/tr", "fi", {vf(0.5f), vi(300000)});
            queue_render_event(e.get(), now, "/audio/seek", "hh", {vh(0), vh(1500000)});
        }
        armed = true;
        const int rc = (k & 1) ? tembric_render_interleaved(e.get(), 512, 2, inter.data(), 48000.0)
                               : tembric_render_planar(e.get(), 512, 2, bufs, 48000.0);
        armed = false;
        ASSERT_EQ(rc, 0) << "block " << k;
        const tq_timeline_track *t = tembric_find_track_(e.get(), id);
        const tq_audio_channel *file = &t->audio_context.channels[4];
        file_played |= reinterpret_cast<const tq_audio_playbuf *>(file->plugins[0])->playing != 0;
        for (float v : l)
            peak = std::max(peak, std::fabs(v));
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_GT(peak, 0.05f);
    EXPECT_TRUE(file_played);
    // The fade reached the channels.
    const tq_timeline_track *t = tembric_find_track_(e.get(), id);
    EXPECT_FLOAT_EQ(tq_audio_context_get_channel(const_cast<tq_audio_context *>(&t->audio_context), 0)->amp.load(),
                    0.5f);
}

} // namespace
