#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "support.h"

namespace {

using ctx_test::vf;
using ctx_test::vh;
using ctx_test::vi;
using ctx_test::vs;
using engine_test::engine_ptr;

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR), true);

// A stereo host buffer of one block and the frames rendered so far.
struct host {
    int block;
    std::vector<float> l, r;
    std::vector<float> out; // every rendered frame of the left channel
    explicit host(int frames) : block(frames), l((size_t)frames), r((size_t)frames) {}
    int render(tembric_engine *e, double rate)
    {
        float *bufs[2] = {l.data(), r.data()};
        const int rc = tembric_render_planar(e, block, 2, bufs, rate);
        out.insert(out.end(), l.begin(), l.end());
        return rc;
    }
    // Steps and renders blocks at 48 kHz (only those kept in out); their peak.
    float peak_over(tembric_engine *e, int blocks)
    {
        out.clear();
        for (int k = 0; k < blocks; ++k) {
            tembric_process(e, -1);
            EXPECT_EQ(render(e, 48000.0), 0);
        }
        float peak = 0.0f;
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
        return peak;
    }
    // Index of the first frame above silence, -1 when none.
    long first_sound(float threshold = 1e-4f) const
    {
        for (size_t i = 0; i < out.size(); ++i)
            if (std::fabs(out[i]) > threshold)
                return (long)i;
        return -1;
    }
};

void set_rate_and_block(tembric_engine *e, double rate, int block)
{
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, rate), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, block), 0);
}

// An event at engine time t sounds at output frame f(lookahead) + f(t) - block: the host
// steps the engine once per block with the time of the frames rendered.
TEST(RenderPlacement, AcrossBlockSizesAndRates)
{
    const int64_t t = 250000;
    for (const double rate : {44100.0, 48000.0}) {
        for (const int block : {64, 512, 4096}) {
            engine_ptr e(tembric_new());
            set_rate_and_block(e.get(), rate, block);
            // Events leave the control step once per block: the lookahead must cover a
            // block of 4096 frames besides the step's own granularity.
            ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_LOOKAHEAD, 250000), 0);
            const int id = engine_test::add_with_kit(e.get(), engine_test::note_doc({{t, 400000}}));
            ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
            host h(block);
            const int64_t irate = (int64_t)rate;
            const long expected = (long)(tq_timeline_get_frames_from_time(e->lookahead, irate) +
                                         tq_timeline_get_frames_from_time(t, irate) - block);
            while ((long)h.out.size() < expected + 2 * block + 4096) {
                tembric_process(e.get(), -1);
                ASSERT_EQ(h.render(e.get(), rate), 0);
            }
            EXPECT_EQ(h.first_sound(), expected) << "rate " << rate << " block " << block;
        }
    }
}

TEST(RenderArguments, RefusedBeforeAnythingChanges)
{
    engine_ptr e(tembric_new());
    std::vector<float> l(64), r(64), inter(128);
    float *bufs[2] = {l.data(), r.data()};
    float *one_null[2] = {l.data(), nullptr};
    struct arg_case {
        const char *what;
        int frames, channels;
        float **planar;
        float *interleaved;
    } cases[] = {
        {"negative frames", -1, 2, bufs, inter.data()},
        {"no channel", 64, 0, bufs, inter.data()},
        {"NULL buffers", 64, 2, nullptr, nullptr},
        {"a NULL channel buffer", 64, 2, one_null, inter.data()},
    };
    for (const arg_case &c : cases) {
        EXPECT_EQ(tembric_render_planar(e.get(), c.frames, c.channels, c.planar, 48000.0),
                  TQ_TIMELINE_ERR_INVALID_VALUE)
            << c.what;
        if (c.planar != one_null) {
            EXPECT_EQ(tembric_render_interleaved(e.get(), c.frames, c.channels, c.interleaved, 48000.0),
                      TQ_TIMELINE_ERR_INVALID_VALUE)
                << c.what;
        }
    }
    EXPECT_EQ(tembric_render_planar(nullptr, 64, 2, bufs, 48000.0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(e->frames_rendered.load(), 0);
    // Nothing loaded: silence, and the frames count.
    std::fill(l.begin(), l.end(), 1.0f);
    std::fill(inter.begin(), inter.end(), 1.0f);
    EXPECT_EQ(tembric_render_planar(e.get(), 64, 2, bufs, 48000.0), 0);
    EXPECT_EQ(tembric_render_interleaved(e.get(), 64, 2, inter.data(), 48000.0), 0);
    EXPECT_EQ(*std::max_element(l.begin(), l.end()), 0.0f);
    EXPECT_EQ(*std::max_element(inter.begin(), inter.end()), 0.0f);
    EXPECT_EQ(e->frames_rendered.load(), 128);
}

// A block longer than the block size is refused on every call (silence, -8) and said once,
// by the next control step, for each size asked; the render itself logs nothing.
TEST(RenderArguments, LongerBlockThanTheBlockSizeIsSaidOnceFromTheControlSide)
{
    engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 256), 0);
    const int id = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 500000}}));
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    std::vector<float> l(1024), r(1024), inter(2048);
    float *bufs[2] = {l.data(), r.data()};
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    const auto said = [&](int frames) {
        return log.count("Render asked for " + std::to_string(frames) +
                         " frames, more than the block size of 256: the track's audio was left silent (set the "
                         "engine parameter \"block_size\" to the largest block the host renders).");
    };
    struct step {
        int frames;
        bool interleaved;
        int lines_512, lines_1024; // after the step that follows the render
    } steps[] = {{512, false, 1, 0}, {512, false, 1, 0}, {512, true, 1, 0}, {1024, true, 1, 1}, {256, false, 1, 1}};
    for (const step &s : steps) {
        tembric_process(e.get(), -1);
        const int rc = s.interleaved ? tembric_render_interleaved(e.get(), s.frames, 2, inter.data(), 48000.0)
                                     : tembric_render_planar(e.get(), s.frames, 2, bufs, 48000.0);
        EXPECT_EQ(rc, s.frames > 256 ? TQ_TIMELINE_ERR_FULL : 0) << s.frames;
        EXPECT_EQ(log.size(), (size_t)(said(512) + said(1024))) << "only the control step speaks";
        tembric_process(e.get(), -1);
        EXPECT_EQ(said(512), s.lines_512) << s.frames;
        EXPECT_EQ(said(1024), s.lines_1024) << s.frames;
    }
    EXPECT_EQ(log.size(), 2u);
}

// While another thread holds the audio mutex a render is Busy, leaves the buffers as the
// host filled them, keeps the events and still counts the frames.
TEST(RenderBusy, HeldMutexGivesBusy)
{
    engine_ptr e(tembric_new());
    std::atomic<int> phase{0};
    std::thread holder([&] {
        tq_timeline_mutex_lock(e->audio_mutex);
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        tq_timeline_mutex_unlock(e->audio_mutex);
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    std::vector<float> l(512, 0.5f), r(512, 0.5f);
    float *bufs[2] = {l.data(), r.data()};
    EXPECT_EQ(tembric_render_planar(e.get(), 512, 2, bufs, 48000.0), TQ_TIMELINE_ERR_BUSY);
    EXPECT_EQ(l[100], 0.5f);
    EXPECT_EQ(e->frames_rendered.load(), 512);
    phase = 2;
    holder.join();
    EXPECT_EQ(tembric_render_planar(e.get(), 512, 2, bufs, 48000.0), 0);
    EXPECT_EQ(l[100], 0.0f);
}

// Events placed straight into render_queue for the current track (engine time offset 0, so
// due at once), then one block rendered.
void queue_event(tembric_engine *e, const char *address, const char *tags,
                 const std::vector<tq_timeline_osc_value> &values, uint8_t theme = 0)
{
    tq_timeline_event ev = ctx_test::osc_event(0, address, tags, values);
    ev.is_theme = theme;
    EXPECT_EQ(tq_timeline_event_queue_push_raw(&e->render_queue, 1, &ev), 1);
    tq_timeline_event_deinit(&ev);
}

struct voice_fixture {
    engine_ptr e{tembric_new()};
    int id = -1;
    tq_timeline_track *track = nullptr;
    host h{512};
    voice_fixture()
    {
        set_rate_and_block(e.get(), 48000.0, 512);
        id = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
        EXPECT_EQ(tembric_set_track(e.get(), id), 0);
        track = tembric_find_track_(e.get(), id);
        // Past the lookahead, so that events at offset 0 are due in the next block.
        for (int k = 0; k < 10; ++k)
            h.render(e.get(), 48000.0);
        h.out.clear();
    }
    float block_peak()
    {
        h.out.clear();
        h.render(e.get(), 48000.0);
        float peak = 0.0f;
        for (float v : h.out)
            peak = std::max(peak, std::fabs(v));
        return peak;
    }
    int32_t slot(int c, int a, int b) const { return track->note_table[c][a][b]; }
};

// Voice-form notes: a voice holds one note at a time, note 0 included, and never sticks.
TEST(RenderVoices, NeverStick)
{
    voice_fixture f;
    auto on = [&](int a, int b, double pitch) {
        // The info prefix (offset, sink 0, lane 8), the script's own first value, then a, b.
        queue_event(f.e.get(), "/noteon", "hiiiiiff",
                    {vh(0), vi(0), vi(8), vi(0), vi(a), vi(b), vf((float)pitch), vf(1.0f)});
    };
    auto off = [&](int a, int b) {
        queue_event(f.e.get(), "/noteof", "hiiiiif", {vh(0), vi(0), vi(8), vi(0), vi(a), vi(b), vf(0.0f)});
    };
    on(1, 2, 69.0);
    EXPECT_GT(f.block_peak(), 0.1f);
    EXPECT_EQ(f.slot(0, 1, 2) & 0xff, 70);
    EXPECT_EQ(f.track->num_voices, 1);
    on(1, 2, 40.0); // occupied: nothing
    f.block_peak();
    EXPECT_EQ(f.slot(0, 1, 2) & 0xff, 70);
    // A pitch that clamps to 0 occupies its voice as well.
    on(3, 4, -3.0);
    f.block_peak();
    EXPECT_NE(f.slot(0, 3, 4), 0);
    EXPECT_EQ(f.track->num_voices, 2);
    off(1, 2);
    off(3, 4);
    off(3, 4); // a second release does nothing
    f.block_peak();
    EXPECT_EQ(f.slot(0, 1, 2), 0);
    EXPECT_EQ(f.slot(0, 3, 4), 0);
    EXPECT_EQ(f.track->num_voices, 0);
    // Out of range voices touch nothing.
    on(128, 0, 60.0);
    on(0, -1, 60.0);
    f.block_peak();
    EXPECT_EQ(f.track->num_voices, 0);
    // An all-off clears exactly what was set.
    on(5, 5, 60.0);
    on(6, 6, 61.0);
    f.block_peak();
    EXPECT_EQ(f.track->num_voices, 2);
    queue_event(f.e.get(), "/audio/alloff/tr", "", {});
    f.block_peak();
    EXPECT_EQ(f.track->num_voices, 0);
    EXPECT_EQ(f.slot(0, 5, 5), 0);
    EXPECT_EQ(f.slot(0, 6, 6), 0);
}

// A pitch between keys (another tuning's: the just major third above C is 63.86) plays
// the nearest key, not the one below it.
TEST(RenderVoices, FractionalPitchesPlayTheNearestKey)
{
    const struct {
        double pitch;
        int key;
    } cases[] = {{63.86, 64}, {63.49, 63}, {63.5, 64}, {60.0, 60}, {0.4, 0}, {126.6, 127}, {130.7, 127}, {-3.0, 0}};
    voice_fixture f;
    for (const auto &c : cases) {
        queue_event(f.e.get(), "/noteon", "hiiiiiff",
                    {vh(0), vi(0), vi(8), vi(0), vi(1), vi(1), vf((float)c.pitch), vf(1.0f)});
        f.block_peak();
        EXPECT_EQ(f.slot(0, 1, 1) & 0xff, c.key + 1) << c.pitch;
        queue_event(f.e.get(), "/noteof", "hiiiiif", {vh(0), vi(0), vi(8), vi(0), vi(1), vi(1), vf(0.0f)});
        f.block_peak();
        EXPECT_EQ(f.slot(0, 1, 1), 0);
    }
}

// Note form: pitch and velocity limited (the pitch to its nearest key, the velocity
// truncated); an event for the theme while there is
// none is consumed without effect.
TEST(RenderNotes, NoteFormAndTargets)
{
    voice_fixture f;
    queue_event(f.e.get(), "/noteon", "hiiff", {vh(0), vi(0), vi(8), vf(130.7f), vf(1.5f)});
    EXPECT_GT(f.block_peak(), 0.1f);
    queue_event(f.e.get(), "/audio/alloff/tr", "", {});
    f.block_peak();
    f.block_peak();
    // The alloff of the theme flag has no target; a fade for the theme on the track does nothing.
    queue_event(f.e.get(), "/noteon", "hiiff", {vh(0), vi(0), vi(8), vf(60.0f), vf(1.0f)}, 1);
    queue_event(f.e.get(), "/audio/fade/th", "fi", {vf(0.0f), vi(1000)});
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&f.e->render_queue), 2);
    f.block_peak();
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&f.e->render_queue), 0);
    const tq_audio_channel *ch = tq_audio_context_get_channel(&f.track->audio_context, 0);
    EXPECT_FALSE(tq_envelope_is_active(&ch->envelope));
}

} // namespace

namespace {

// Track and theme together: each graph with its own gain; a gain of 0 leaves only the other.
TEST(RenderTrackAndTheme, GainsSplitTheMix)
{
    struct mix_case {
        bool track_notes, theme_notes;
        double track_gain, theme_gain;
        bool sound;
    } cases[] = {
        {true, false, 0.0, 1.0, false},
        {false, true, 0.0, 1.0, true},
        {true, false, 1.0, 0.0, true},
        {false, true, 1.0, 0.0, false},
    };
    for (const mix_case &c : cases) {
        for (const bool interleaved : {false, true}) {
            engine_ptr e(tembric_new());
            set_rate_and_block(e.get(), 48000.0, 512);
            const std::vector<std::pair<int64_t, int64_t>> notes = {{50000, 300000}};
            const int a =
                engine_test::add_with_kit(e.get(), engine_test::note_doc(c.track_notes ? notes : decltype(notes){}));
            const int b =
                engine_test::add_with_kit(e.get(), engine_test::note_doc(c.theme_notes ? notes : decltype(notes){}));
            ASSERT_EQ(tembric_set_track(e.get(), a), 0);
            ASSERT_EQ(tembric_set_theme(e.get(), b), 0);
            ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_TRACK_GAIN, c.track_gain), 0);
            ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_THEME_GAIN, c.theme_gain), 0);
            tembric_start(e.get());
            float peak = 0.0f;
            std::vector<float> l(512), r(512), inter(1024);
            float *bufs[2] = {l.data(), r.data()};
            for (int k = 0; k < 40; ++k) {
                tembric_process(e.get(), -1);
                if (interleaved) {
                    ASSERT_EQ(tembric_render_interleaved(e.get(), 512, 2, inter.data(), 48000.0), 0);
                    for (float v : inter)
                        peak = std::max(peak, std::fabs(v));
                } else {
                    ASSERT_EQ(tembric_render_planar(e.get(), 512, 2, bufs, 48000.0), 0);
                    for (float v : l)
                        peak = std::max(peak, std::fabs(v));
                }
            }
            EXPECT_EQ(peak > 0.05f, c.sound) << "track notes " << c.track_notes << " gains " << c.track_gain << "/"
                                             << c.theme_gain << (interleaved ? " interleaved" : " planar");
        }
    }
    // A theme limits the block: 4096 frames planar, 8192 samples interleaved.
    engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 8192), 0);
    const int b = tembric_add_track_from_string(e.get(), engine_test::note_doc({}).c_str());
    ASSERT_EQ(tembric_set_theme(e.get(), b), 0);
    std::vector<float> l(6000), r(6000), inter(12000);
    float *bufs[2] = {l.data(), r.data()};
    // The refusal is said by the next control step, once for each size asked.
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    const auto said = [&](int frames) {
        return log.count("Render asked for " + std::to_string(frames) +
                         " frames while a theme plays: the engine mixes a theme in blocks of at most 4096 frames of "
                         "one or two channels, so the call returned -2 and the theme was not heard.");
    };
    const struct {
        int frames;
        bool interleaved;
        int rc;
        int lines_5000, lines_6000; // after the step that follows the render
    } renders[] = {
        {5000, false, TQ_TIMELINE_ERR_OUT_OF_MEMORY, 1, 0}, {4096, false, 0, 1, 0},
        {5000, true, TQ_TIMELINE_ERR_OUT_OF_MEMORY, 1, 0},  {4096, true, 0, 1, 0},
        {6000, true, TQ_TIMELINE_ERR_OUT_OF_MEMORY, 1, 1},
    };
    for (const auto &c : renders) {
        const int rc = c.interleaved ? tembric_render_interleaved(e.get(), c.frames, 2, inter.data(), 48000.0)
                                     : tembric_render_planar(e.get(), c.frames, 2, bufs, 48000.0);
        EXPECT_EQ(rc, c.rc) << c.frames;
        EXPECT_EQ(log.size(), (size_t)(said(5000) + said(6000))) << "only the control step speaks";
        tembric_process(e.get(), -1);
        EXPECT_EQ(said(5000), c.lines_5000) << c.frames;
        EXPECT_EQ(said(6000), c.lines_6000) << c.frames;
    }
    EXPECT_EQ(log.size(), 2u);
}

// Role changes never leak sound: A is heard for one block more, fading out to silence, the
// notes that A had queued do not land on B, and A, silenced when it comes back, brings
// nothing of its last role with it.
TEST(RenderRoles, NothingLeaksAcrossRoleChanges)
{
    engine_ptr e(tembric_new());
    set_rate_and_block(e.get(), 48000.0, 512);
    std::vector<std::pair<int64_t, int64_t>> notes;
    for (int k = 0; k < 40; ++k)
        notes.push_back({(int64_t)k * 50000, 2000000});
    const int a = engine_test::add_with_kit(e.get(), engine_test::note_doc(notes));
    const int b = engine_test::add_with_kit(e.get(), engine_test::note_doc({}));
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    tembric_start(e.get());
    host h(512);
    auto peak_over = [&](int blocks) { return h.peak_over(e.get(), blocks); };
    EXPECT_GT(peak_over(60), 0.1f);
    ASSERT_GT(tq_timeline_event_queue_poll_begin(&e->render_queue), 0) << "A has notes waiting for the renderer";
    ASSERT_EQ(tembric_set_track(e.get(), b), 0);
    EXPECT_GT(peak_over(1), 0.1f) << "A fades out over the block after it left";
    EXPECT_LT(std::fabs(h.out.back()), 0.01f);
    EXPECT_EQ(peak_over(40), 0.0f) << "A's queued notes sounded on B";
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    EXPECT_EQ(peak_over(20), 0.0f) << "A's voices came back with it";
}

// Stopping a track releases every note it started, those of the note form (which the
// voice table does not hold) included: after the instrument's release it is silent.
TEST(RenderStop, StopSilencesNoteFormNotes)
{
    engine_ptr e(tembric_new());
    set_rate_and_block(e.get(), 48000.0, 512);
    const int a = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 8000000}, {0, 8000000}}));
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    tembric_start(e.get());
    host h(512);
    auto peak_over = [&](int blocks) { return h.peak_over(e.get(), blocks); };
    EXPECT_GT(peak_over(40), 0.1f);
    const int status = tembric_find_param(e.get(), a, "status");
    ASSERT_GE(status, 0);
    ASSERT_EQ(tembric_set_param_int(e.get(), a, status, 0), 0);
    // The all-off reaches the renderer after the lookahead; the default release is short.
    peak_over(40);
    EXPECT_EQ(peak_over(20), 0.0f) << "a note of the stopped track kept sounding";
}

// A paused track is silent while its events are still dispatched.
TEST(RenderPause, PausedTrackIsSilentButConsumesEvents)
{
    voice_fixture f;
    ASSERT_EQ(tq_timeline_component_set_param_int(&f.track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, 1), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&f.track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, 2), 0);
    queue_event(f.e.get(), "/noteon", "hiiff", {vh(0), vi(0), vi(8), vf(60.0f), vf(1.0f)});
    EXPECT_EQ(f.block_peak(), 0.0f);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&f.e->render_queue), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&f.track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, 1), 0);
    EXPECT_GT(f.block_peak(), 0.1f) << "the note dispatched while paused sounds on resume";
}

} // namespace
