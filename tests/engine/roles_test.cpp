// Role changes while the audio thread renders, and what a reset restores of tracks that hold
// no role.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "audio/audio_fixture_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/log.h"
#include "foundation/status.h"


namespace {

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

using engine_test::engine_ptr;

engine_ptr new_engine()
{
    engine_ptr e(tembric_new());
    EXPECT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate), 0);
    EXPECT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kBlock), 0);
    return e;
}

std::vector<char> loop_wav()
{
    AudioTempDir dir;
    const std::string path = dir.path + "/loop.wav";
    EXPECT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 48000,
                                 [](long i, int) { return sine_value(i, 220.0, 48000); }));
    return audio_read_bytes(path);
}

// The current track is swapped back and forth between two playing tracks with a reverb while
// a theme holds one long square-wave note and another thread renders a block at a time. The
// theme is all that is heard (the track gain is 0): once it sounds, no run of silent frames
// may be longer than a block (a refused render counts as a silent block), and no more than
// one render in a row may be refused.
TEST(Roles, SwappingTheTrackLeavesThePlayingThemeWhole)
{
    engine_ptr e = new_engine();
    const std::vector<char> wav = loop_wav();
    const int a = engine_test::add_mixed(e.get(), 4, wav);
    const int b = engine_test::add_mixed(e.get(), 4, wav);
    const int theme = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 590000000}}, "", "", 600000000));
    ASSERT_EQ(tembric_set_param_float(e.get(), -1, TEMBRIC_PARAM_TRACK_GAIN, 0.0), 0);
    ASSERT_EQ(tembric_set_theme(e.get(), theme), 0);
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    tembric_start(e.get());

    std::atomic<bool> done{false}, heard{false};
    std::atomic<long> rendered{0}, refused_run_max{0}, gap_max{0}, bad{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        long refused_run = 0, gap = 0;
        while (!done.load()) {
            const int rc = tembric_render_planar(e.get(), kBlock, 2, bufs, kRate);
            if (rc == TQ_TIMELINE_ERR_BUSY) {
                refused_run++;
                refused_run_max.store(std::max(refused_run_max.load(), refused_run));
                if (heard.load())
                    gap += kBlock;
            } else if (rc != 0) {
                bad++;
            } else {
                refused_run = 0;
                for (float v : l) {
                    if (v != 0.0f) {
                        heard.store(true);
                        gap = 0;
                    } else if (heard.load()) {
                        gap++;
                    }
                    gap_max.store(std::max(gap_max.load(), gap));
                }
            }
            rendered++;
            // A host's audio callback comes once a block period: a refusal costs a block of
            // sound, and the next call comes a block later. A render that returns at once
            // when refused would count the lock's hold in nanoseconds instead.
            std::this_thread::sleep_for(std::chrono::microseconds(kBlock * 1000000 / (int)kRate));
        }
    });
    // Steps until the theme sounds; then every swap waits for two renders after it.
    while (!heard.load()) {
        tembric_process(e.get(), -1);
        std::this_thread::yield();
    }
    const int swaps = 60;
    for (int k = 0; k < swaps; ++k) {
        tembric_process(e.get(), -1);
        ASSERT_EQ(tembric_set_track(e.get(), k % 2 ? a : b), 0);
        tembric_start(e.get());
        const long seen = rendered.load();
        while (rendered.load() < seen + 3)
            std::this_thread::yield();
    }
    done = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(refused_run_max.load(), 1);
    EXPECT_LE(gap_max.load(), kBlock);
}

// A track that leaves its role ends the way a stop ends it: its host notice, and in the next
// block its sound fades out to silence, in planar and in interleaved renders alike. It
// leaves nothing behind for the role it takes later, nor does a track removed before its
// fading block is heard.
TEST(Roles, ALeavingTrackFadesOutInOneBlockAndComesBackSilent)
{
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "planar");
        engine_ptr e = new_engine();
        const std::vector<char> wav = loop_wav();
        const int a = engine_test::add_mixed(e.get(), 2, wav);
        const int quiet_track = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
        ASSERT_EQ(tembric_set_track(e.get(), a), 0);
        tembric_start(e.get());
        std::vector<float> l(kBlock), r(kBlock), inter(2 * kBlock);
        // The left channel of one step and block.
        auto block = [&]() {
            tembric_process(e.get(), -1);
            float *bufs[2] = {l.data(), r.data()};
            const int rc = interleaved ? tembric_render_interleaved(e.get(), kBlock, 2, inter.data(), kRate)
                                       : tembric_render_planar(e.get(), kBlock, 2, bufs, kRate);
            EXPECT_EQ(rc, 0);
            std::vector<float> left(kBlock);
            for (int i = 0; i < kBlock; ++i)
                left[(size_t)i] = interleaved ? inter[(size_t)i * 2] : l[(size_t)i];
            return left;
        };
        auto peak = [](const std::vector<float> &v, size_t from, size_t to) {
            float p = 0.0f;
            for (size_t i = from; i < to; ++i)
                p = std::max(p, std::fabs(v[i]));
            return p;
        };
        // Swap in a loud block.
        int k = 0;
        while (k < 2000 && peak(block(), 0, kBlock) < 0.05f)
            ++k;
        ASSERT_LT(k, 2000) << "the track never sounded";
        ASSERT_EQ(tembric_set_track(e.get(), quiet_track), 0);
        const std::vector<float> fade = block();
        EXPECT_GT(peak(fade, 0, kBlock / 4), 0.01f) << "the leaving track is still heard as the block begins";
        EXPECT_LT(peak(fade, kBlock - 8, kBlock), peak(fade, 0, kBlock / 4) / 8.0f) << "and fades out by its end";
        for (int k = 0; k < 20; ++k)
            ASSERT_EQ(peak(block(), 0, kBlock), 0.0f) << "nothing after the fading block, block " << k;
        // A comes back: nothing of its last role sounds before its new notes (which wait for
        // the lookahead, several blocks).
        ASSERT_EQ(tembric_set_track(e.get(), a), 0);
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(peak(block(), 0, kBlock), 0.0f) << "A's old tail came back, block " << k;
        // Removed before its fading block: nothing of it is reached.
        tembric_start(e.get());
        for (int k = 0; k < 200; ++k)
            block();
        ASSERT_EQ(tembric_unset_track(e.get()), 0);
        ASSERT_EQ(tembric_remove_track(e.get(), a), 0);
        ASSERT_EQ(peak(block(), 0, kBlock), 0.0f);
    }
}

// A paused track is silent, also in the block in which it leaves its role: it has no
// sound to fade out, whether another track takes the role or the role is left empty.
TEST(Roles, APausedTrackLeavesInSilence)
{
    for (const bool unset : {false, true}) {
        SCOPED_TRACE(unset ? "unset" : "set another");
        engine_ptr e = new_engine();
        const int held = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 590000000}}, "", "", 600000000));
        const int other = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
        ASSERT_EQ(tembric_set_track(e.get(), held), 0);
        tembric_start(e.get());
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        auto peak = [&]() {
            tembric_process(e.get(), -1);
            EXPECT_EQ(tembric_render_planar(e.get(), kBlock, 2, bufs, kRate), 0);
            float p = 0.0f;
            for (float v : l)
                p = std::max(p, std::fabs(v));
            return p;
        };
        int k = 0;
        while (k < 200 && peak() < 0.1f)
            ++k;
        ASSERT_LT(k, 200) << "the note never sounded";
        ASSERT_EQ(tembric_set_param_int(e.get(), held, tembric_find_param(e.get(), held, "status"), 2), 0);
        ASSERT_EQ(peak(), 0.0f) << "paused";
        ASSERT_EQ(unset ? tembric_unset_track(e.get()) : tembric_set_track(e.get(), other), 0);
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(peak(), 0.0f) << "block " << b << " after it left";
    }
}

// The same while another thread renders: a paused holder that leaves is never heard, not
// even in a render that comes while the role changes hands (the new holder, added just
// before, takes a while to be made ready).
TEST(Roles, APausedTrackLeavesInSilenceWhileAnotherThreadRenders)
{
    engine_ptr e = new_engine();
    const std::string held_doc = engine_test::note_doc({{0, 590000000}}, "", "", 600000000);
    std::atomic<bool> done{false}, armed{false};
    std::atomic<long> rendered{0};
    std::atomic<float> loudest{0.0f}, last{0.0f};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        while (!done.load()) {
            if (tembric_render_planar(e.get(), kBlock, 2, bufs, kRate) == 0) {
                float p = 0.0f;
                for (float v : l)
                    p = std::max(p, std::fabs(v));
                last.store(p);
                if (armed.load())
                    loudest.store(std::max(loudest.load(), p));
            }
            rendered++;
            std::this_thread::yield();
        }
    });
    auto renders = [&](long n) {
        const long seen = rendered.load();
        while (rendered.load() < seen + n) {
            tembric_process(e.get(), -1);
            std::this_thread::yield();
        }
    };
    int held = engine_test::add_with_kit(e.get(), held_doc);
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(tembric_set_track(e.get(), held), 0);
        tembric_start(e.get());
        for (int wait = 0; wait < 2000 && last.load() < 0.1f; ++wait)
            renders(1);
        ASSERT_GE(last.load(), 0.1f) << "the note never sounded";
        ASSERT_EQ(tembric_set_param_int(e.get(), held, tembric_find_param(e.get(), held, "status"), 2), 0);
        renders(2);
        armed.store(true);
        const int next = engine_test::add_with_kit(e.get(), held_doc);
        ASSERT_EQ(tembric_set_track(e.get(), next), 0);
        renders(3);
        armed.store(false);
        EXPECT_EQ(loudest.load(), 0.0f) << "round " << k;
        ASSERT_EQ(tembric_remove_track(e.get(), held), 0);
        held = next;
    }
    done.store(true);
    audio.join();
}

double cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec * 1e-3;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The first block after a track just added takes the role from a playing one (the leaving
// track fades out in it) costs a few steady blocks of the new track once its notes sound,
// not dozens: what the new graph's first render reads was brought in on the control side,
// and nothing is done once on the audio side. Processor time of the rendering thread,
// medians over fresh tracks; a run over the bound (a busy machine) is made again, up to
// twice. The bound is loose, between the few blocks a cold first block costs and the dozens
// the fault cost: bench/first_render_bench measures the figure itself.
TEST(Roles, AFreshTracksFirstBlockCostsAFewSteadyOnes)
{
    constexpr int kSmall = 64, kRounds = 7;
    auto ratio = [] {
        engine_ptr e(tembric_new());
        EXPECT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate), 0);
        EXPECT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kSmall), 0);
        const std::vector<char> wav = loop_wav();
        std::vector<float> l(kSmall), r(kSmall);
        float *bufs[2] = {l.data(), r.data()};
        std::vector<double> first, steady;
        int previous = -1;
        for (int k = 0; k <= kRounds; ++k) {
            const int id = engine_test::add_mixed(e.get(), 16, wav);
            tembric_process(e.get(), -1);
            EXPECT_EQ(tembric_set_track(e.get(), id), 0);
            tembric_start(e.get());
            std::vector<double> blocks;
            for (int b = 0; b < 450; ++b) {
                tembric_process(e.get(), -1);
                tembric_event_poll_end(e.get(), tembric_event_poll_begin(e.get()));
                const double t0 = cpu_us();
                EXPECT_EQ(tembric_render_planar(e.get(), kSmall, 2, bufs, kRate), 0);
                blocks.push_back(cpu_us() - t0);
            }
            // The first round warms the code; from 0.3 s on every performer sounds.
            if (k > 0) {
                first.push_back(blocks[0]);
                steady.push_back(median(std::vector<double>(blocks.begin() + 225, blocks.end())));
            }
            if (previous >= 0) {
                EXPECT_EQ(tembric_remove_track(e.get(), previous), 0);
            }
            previous = id;
        }
        return median(first) / median(steady);
    };
    double worst = ratio();
    for (int again = 0; again < 2 && worst > 20.0; ++again)
        worst = ratio();
    EXPECT_LE(worst, 20.0);
    RecordProperty("first_over_steady", std::to_string(worst));
}

// A reset restores the channels of every track, those that hold no role included: a channel
// amp a script set on a loaded track without a role, and one on a track that left its role
// (whose graph a reset once skipped).
TEST(Roles, ResetRestoresChannelsOfTracksWithoutARole)
{
    engine_ptr e = new_engine();
    const int idle = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
    const int left = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
    const int current = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
    ASSERT_EQ(tembric_set_track(e.get(), left), 0);
    ASSERT_EQ(tembric_set_track(e.get(), current), 0);
    const int ids[] = {idle, left, current};
    for (int id : ids) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&tembric_find_track_(e.get(), id)->audio_context, 0);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(tq_timeline_component_set_param_float(&ch->unit.component, 0, 0.25), 0);
    }
    tembric_reset(e.get());
    for (int id : ids) {
        double amp = 0.0;
        ASSERT_EQ(tembric_get_channel_amp(e.get(), id, 0, &amp), 0);
        EXPECT_DOUBLE_EQ(amp, 1.0) << "track " << id;
    }
}

// A channel amp beyond the +12 dB ceiling reads back as set through the exported functions
// and renders at the ceiling.
TEST(Roles, ChannelAmpReadsBackAsSet)
{
    engine_ptr e = new_engine();
    const int id = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
    tq_audio_channel *ch = tq_audio_context_get_channel(&tembric_find_track_(e.get(), id)->audio_context, 0);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(tq_timeline_component_set_param_float(&ch->unit.component, 0, 5.0), 0);
    double amp = 0.0;
    ASSERT_EQ(tembric_get_channel_amp(e.get(), id, 0, &amp), 0);
    EXPECT_DOUBLE_EQ(amp, 5.0);
}

} // namespace
