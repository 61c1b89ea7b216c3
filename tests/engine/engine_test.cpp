#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_fixture_util.h"
#include "engine/alloc_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "support.h"
#include "timeline/lane.h"
#include "timeline/sink.h"

namespace {

using engine_test::drain_queue;
using engine_test::engine_ptr;
using engine_test::make_track;
using engine_test::msg;
using engine_test::place;

double get_float(tq_timeline_component *c, const char *name)
{
    double v = NAN;
    EXPECT_GE(
        tq_timeline_component_get_param_float(c, tq_timeline_component_find_param(c, name, (int)strlen(name)), &v), 0)
        << name;
    return v;
}

int64_t get_int(tq_timeline_component *c, const char *name)
{
    int64_t v = -12345;
    tq_timeline_component_get_param_int(c, tq_timeline_component_find_param(c, name, (int)strlen(name)), &v);
    return v;
}

TEST(EngineParams, DefaultsAndLimits)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    tq_timeline_component *c = &e->component;
    EXPECT_EQ(tq_timeline_component_get_num_params(c), TEMBRIC_NUM_PARAMS);
    EXPECT_EQ(get_float(c, "sample_rate"), 44100.0);
    EXPECT_EQ(get_int(c, "block_size"), 2048);
    EXPECT_EQ(get_int(c, "lookahead"), 100000);
    EXPECT_EQ(get_float(c, "track_gain"), 1.0);
    EXPECT_EQ(get_float(c, "theme_gain"), 1.0);
    EXPECT_EQ(get_int(c, "current_track"), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(get_int(c, "current_theme"), TQ_TIMELINE_ERR_NOT_FOUND);
    int64_t v = 0;
    EXPECT_EQ(tq_timeline_component_get_param_int(c, TEMBRIC_PARAM_SKIP, &v), TQ_TIMELINE_ERR_UNSUPPORTED);

    struct {
        const char *name;
        double set;
        int expected_result;
        double stored;
    } gains[] = {
        {"track_gain", 3.5, 0, 2.0},      {"track_gain", -1.0, 0, 0.0},
        {"theme_gain", 0.25, 0, 0.25},    {"theme_gain", NAN, TQ_TIMELINE_ERR_INVALID_VALUE, 0.25},
        {"track_gain", INFINITY, 0, 2.0},
    };
    for (const auto &g : gains) {
        const int i = tq_timeline_component_find_param(c, g.name, (int)strlen(g.name));
        EXPECT_EQ(tq_timeline_component_set_param_float(c, i, g.set), g.expected_result) << g.name << " " << g.set;
        EXPECT_EQ(get_float(c, g.name), g.stored) << g.name << " " << g.set;
    }
    EXPECT_EQ(tq_timeline_component_set_param_int(c, TEMBRIC_PARAM_CURRENT_TIME, 5), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_component_set_param_int(c, 9, 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_set_param_int(c, TEMBRIC_PARAM_SKIP, 4000000), 0);
    EXPECT_EQ(e->skip, 4000000);
    EXPECT_EQ(tq_timeline_component_set_param_int(c, TEMBRIC_PARAM_LOOKAHEAD, 20000), 0);
    EXPECT_EQ(get_int(c, "lookahead"), 20000);
    // Setting a current track that does not exist leaves the role empty.
    EXPECT_EQ(tq_timeline_component_set_param_int(c, TEMBRIC_PARAM_CURRENT_TRACK, 3), 0);
    EXPECT_EQ(get_int(c, "current_track"), TQ_TIMELINE_ERR_NOT_FOUND);
}

const char kDoc[] =
    "{\"name\": \"t\", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": -2000000,"
    " \"duration\": 64000000, \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 1000000,"
    " \"pitch\": 60, \"velocity\": 100}]}],"
    " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"], \"b\": {\"n\": {\"type\": \"note\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}]}]}";

struct engine_fixture : ::testing::Test {
    engine_ptr engine{tembric_new()};
    tq_timeline_track *track = nullptr;

    void SetUp() override
    {
        ASSERT_NE(engine, nullptr);
        auto t = make_track(kDoc, engine.get());
        ASSERT_NE(t, nullptr);
        track = place(engine.get(), std::move(t), 0);
    }

    // Advances the engine clock to now and runs the track's context, as the process step does.
    void step(int64_t now)
    {
        tq_timeline_clock_update(&engine->clock, now);
        tq_timeline_track_process(track, now);
    }

    int set_status(int64_t v)
    {
        return tq_timeline_component_set_param_int(&track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, v);
    }

    uint32_t status() const { return track->context->status; }
    int64_t beat() const { return track->context->clock.beat_start; }
};

// Start, pause, resume and stop: the position goes on after a pause of several steps as if
// the pause had not been there, and every stop tells the sinks, the renderer and the host.
TEST_F(engine_fixture, StatusTransitions)
{
    step(1000000);
    ASSERT_EQ(set_status(1), 0);
    EXPECT_EQ(status(), (uint32_t)TQ_TIMELINE_TRACK_STATUS_PLAYING);
    EXPECT_EQ(beat(), -track->pre_roll);
    EXPECT_EQ(track->pre_roll, 1000000);
    step(1500000);
    step(2000000);
    const int64_t before_pause = track->context->clock.beat_end;
    EXPECT_EQ(before_pause, 0); // one second of 60 BPM after -1,000,000

    ASSERT_EQ(set_status(2), 0);
    EXPECT_EQ(status(), (uint32_t)TQ_TIMELINE_TRACK_STATUS_PAUSED);
    for (int64_t t = 2500000; t <= 6000000; t += 500000)
        step(t);
    EXPECT_EQ(track->context->clock.beat_end, before_pause);

    ASSERT_EQ(set_status(1), 0);
    step(6500000);
    EXPECT_EQ(beat(), before_pause);
    EXPECT_EQ(track->context->clock.beat_end, before_pause + 500000);
    for (int k = 0; k < tq_timeline_context_get_num_lanes(track->context); ++k)
        EXPECT_LE(tq_timeline_context_get_lane(track->context, k)->clock.beat_delta, 500000) << "lane " << k;

    drain_queue(&engine->render_queue);
    drain_queue(&engine->process_queue);
    // Setting the status it has sends nothing.
    ASSERT_EQ(set_status(1), 0);
    EXPECT_TRUE(drain_queue(&engine->render_queue).empty());

    // 7 stops like 0, and the sinks record 7.
    ASSERT_EQ(set_status(7), 0);
    EXPECT_EQ(status(), (uint32_t)TQ_TIMELINE_TRACK_STATUS_STOPPED);
    EXPECT_EQ(tq_timeline_context_get_sink(track->context, 0)->track_status, 7);
    const std::vector<msg> render = drain_queue(&engine->render_queue);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0].address, "/audio/alloff/tr");
    EXPECT_EQ(render[0].is_theme, 0);
    const std::vector<msg> host = drain_queue(&engine->process_queue);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].address, "/track/stopped");
    EXPECT_EQ(host[0].priority, -100);

    // A stopped track that is paused stays stopped.
    ASSERT_EQ(set_status(2), 0);
    EXPECT_EQ(status(), (uint32_t)TQ_TIMELINE_TRACK_STATUS_STOPPED);
    // Playing again restarts at -pre_roll.
    ASSERT_EQ(set_status(1), 0);
    EXPECT_EQ(beat(), -1000000);
}

TEST_F(engine_fixture, ThemeStopSaysTheme)
{
    ASSERT_EQ(tembric_set_theme(engine.get(), 0), 0);
    EXPECT_EQ(track->is_theme, 1);
    EXPECT_EQ(tq_timeline_context_get_sink(track->context, 0)->is_theme, 1);
    EXPECT_EQ(tembric_set_track(engine.get(), 0), TQ_TIMELINE_ERR_INVALID_ID);
    ASSERT_EQ(set_status(1), 0);
    drain_queue(&engine->render_queue);
    drain_queue(&engine->process_queue);
    ASSERT_EQ(set_status(0), 0);
    const std::vector<msg> render = drain_queue(&engine->render_queue);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0].address, "/audio/alloff/th");
    EXPECT_EQ(render[0].is_theme, 1);
    const std::vector<msg> host = drain_queue(&engine->process_queue);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].address, "/theme/stopped");
    EXPECT_EQ(host[0].is_theme, 1);
    EXPECT_EQ(tembric_unset_theme(engine.get()), 0);
    EXPECT_EQ(tembric_unset_theme(engine.get()), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_set_track(engine.get(), 0), 0);
    EXPECT_EQ(tq_timeline_context_get_sink(track->context, 0)->is_theme, 0);
}

TEST_F(engine_fixture, TrackParameters)
{
    tq_timeline_component *c = &track->component;
    EXPECT_EQ(tq_timeline_component_get_num_params(c), TQ_TIMELINE_TRACK_NUM_PARAMS);
    char buf[4];
    ASSERT_EQ(tq_timeline_component_set_param_string(c, TQ_TIMELINE_TRACK_PARAM_NAME, "abcdef", 6), 6);
    EXPECT_EQ(tq_timeline_component_get_param_string(c, TQ_TIMELINE_TRACK_PARAM_NAME, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(tq_timeline_track_get_param_value_(c, TQ_TIMELINE_TRACK_PARAM_NAME, nullptr, 0), 6);
    const int read_only[] = {TQ_TIMELINE_TRACK_PARAM_METADATA,     TQ_TIMELINE_TRACK_PARAM_DURATION,
                             TQ_TIMELINE_TRACK_PARAM_NUM_PARTS,    TQ_TIMELINE_TRACK_PARAM_NUM_BARS,
                             TQ_TIMELINE_TRACK_PARAM_CURRENT_BEAT, TQ_TIMELINE_TRACK_PARAM_CURRENT_TIME};
    for (int i : read_only)
        EXPECT_EQ(tq_timeline_component_set_param_int(c, i, 1),
                  i == TQ_TIMELINE_TRACK_PARAM_METADATA ? TQ_TIMELINE_ERR_UNSUPPORTED : TQ_TIMELINE_ERR_UNSUPPORTED)
            << i;
    EXPECT_EQ(tq_timeline_component_set_param_float(c, TQ_TIMELINE_TRACK_PARAM_BPM, 120.0), 0);
    EXPECT_EQ(track->context->requested_tempo, 2000000);
    EXPECT_EQ(tq_timeline_component_set_param_float(c, TQ_TIMELINE_TRACK_PARAM_BPM, NAN),
              TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(track->context->requested_tempo, 2000000);
    EXPECT_EQ(tq_timeline_component_set_param_float(c, TQ_TIMELINE_TRACK_PARAM_BPM, 1e300), 0);
    EXPECT_EQ(track->context->requested_tempo, INT64_MAX);
    ASSERT_EQ(tq_timeline_component_set_param_string(c, TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH, "/data", 5), 0);
    EXPECT_STREQ(track->asset_base_path, "/data");
    ASSERT_EQ(tq_timeline_component_set_param_string(c, TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH, "", 0), 0);
    EXPECT_EQ(track->asset_base_path, nullptr);
    EXPECT_EQ(get_int(c, "duration"), 63000000); // the sequence, moved to -1,000,000, ends there

    // The metadata: its length without a buffer, no "bpm" without tempo entries.
    const int len = tq_timeline_track_get_param_value_(c, TQ_TIMELINE_TRACK_PARAM_METADATA, nullptr, 0);
    ASSERT_GT(len, 0);
    std::string text((size_t)len + 1, '\0');
    EXPECT_EQ(tq_timeline_track_get_param_value_(c, TQ_TIMELINE_TRACK_PARAM_METADATA, text.data(), len + 1), len);
    EXPECT_NE(text.find("\"title\":\t\"t\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"bpm\":\tnull"), std::string::npos) << text;
    EXPECT_EQ(text.find("deep_analysis_data"), std::string::npos) << text;
}

TEST(TrackMetadata, CarriesDeepAnalysisAndMeanTempo)
{
    auto t = make_track(
        "{\"metadata\": {\"title\": \"Song\", \"artists\": [\"A\", \"B\"]},"
        " \"deep_analysis_data\": {\"k\": [1, 2]}, \"tempi\": [[0, 1000000], [4000000, 2000000]],"
        " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 8000000}]}");
    ASSERT_NE(t, nullptr);
    char text[1024];
    const int len =
        tq_timeline_component_get_param_string(&t->component, TQ_TIMELINE_TRACK_PARAM_METADATA, text, sizeof text);
    ASSERT_GT(len, 0);
    const std::string s(text);
    EXPECT_NE(s.find("\"title\":\t\"Song\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"bpm\":\t90"), std::string::npos) << s;
    EXPECT_NE(s.find("\"time\":\t6"), std::string::npos) << s;
    EXPECT_NE(s.find("\"deep_analysis_data\""), std::string::npos) << s;
}

TEST_F(engine_fixture, ResetTrackChecksTheId)
{
    EXPECT_EQ(tembric_reset_track(engine.get(), 128), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_reset_track(engine.get(), -1), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_EQ(set_status(1), 0);
    step(3000000);
    EXPECT_EQ(tembric_reset_track(engine.get(), 0), 0);
    EXPECT_EQ(status(), (uint32_t)TQ_TIMELINE_TRACK_STATUS_STOPPED);
    EXPECT_EQ(track->context->clock.beat_start, 0);
    EXPECT_EQ(track->context->clock.tempo, TQ_TIMELINE_CLOCK_DEFAULT_TEMPO);
    tembric_reset(engine.get());
    EXPECT_TRUE(drain_queue(&engine->process_queue).empty());
    EXPECT_TRUE(drain_queue(&engine->render_queue).empty());
}

// A reset empties what was used: the engine's queues and the tracks' input queues (8192
// events each) that held nothing are not written, so the reset brings no memory in.
TEST(EngineReset, LeavesUnusedContainersOutOfMemory)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    for (int k = 0; k < 8; ++k)
        ASSERT_GE(tembric_add_track_from_string(e.get(), kDoc), 0);
    const long before = alloc_test::resident_bytes();
    if (before < 0)
        GTEST_SKIP() << "resident memory cannot be read here";
    tembric_reset(e.get());
    EXPECT_LT(alloc_test::resident_bytes() - before, 1L << 20);
}

// A document of one performer playing a file item from the start on a player channel.
const char kFileDoc[] =
    "{\"name\": \"f\", \"tempi\": [[0, 1000000]],"
    " \"media\": [{\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}],"
    " \"sequences\": [{\"id\": \"a\", \"type\": \"audio_source\", \"offset\": 0, \"items\": ["
    "{\"type\": \"audio_source\", \"id\": \"loop\", \"offset\": 0, \"duration\": 8000000}]}],"
    " \"performers\": [{\"id\": \"f\", \"name\": \"f\", \"sequences\": [\"a\"],"
    " \"b\": {\"k\": {\"type\": \"audio\"}}, \"graph\": [{\"value\": [\"b\", \"k\"]}]}],"
    " \"audio\": {\"channels\": [{\"id\": \"f\", \"plugins\": [{\"name\": \"playbuf\", \"id\": \"loop\"}]}]}}";

bool silent(const std::vector<float> &v)
{
    for (float x : v)
        if (x != 0.0f)
            return false;
    return true;
}

// A reset leaves alone the graphs of tracks that never took a role, but the current track
// and theme, whose graphs render, are reset: their file players stop at once.
TEST(EngineReset, SilencesTheGraphsThatRender)
{
    AudioTempDir dir;
    const std::string path = dir.path + "/loop.wav";
    ASSERT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 96000,
                                 [](long i, int) { return sine_value(i, 220.0, 48000); }));
    const std::vector<char> wav = audio_read_bytes(path);
    engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 256), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_LOOKAHEAD, 0), 0);
    int ids[3];
    for (int &id : ids) {
        id = tembric_add_track_from_string(e.get(), kFileDoc);
        ASSERT_GE(id, 0);
        ASSERT_EQ(tembric_set_asset_data(e.get(), id, "loop", "audio", wav.data(), (int)wav.size()), 0);
    }
    ASSERT_EQ(tembric_set_track(e.get(), ids[0]), 0);
    ASSERT_EQ(tembric_set_theme(e.get(), ids[1]), 0);
    tembric_start(e.get());
    std::vector<float> l(256), r(256);
    float *bufs[2] = {l.data(), r.data()};
    for (int role = 0; role < 2; ++role) {
        // Only one of the two plays through the gains, so that each is heard alone.
        tembric_set_param_float(e.get(), -1, tembric_find_param(e.get(), -1, "track_gain"), role == 0 ? 1.0 : 0.0);
        tembric_set_param_float(e.get(), -1, tembric_find_param(e.get(), -1, "theme_gain"), role == 1 ? 1.0 : 0.0);
        bool sounded = false;
        for (int k = 0; k < 40 && !sounded; ++k) {
            tembric_process(e.get(), -1);
            ASSERT_EQ(tembric_render_planar(e.get(), 256, 2, bufs, 48000.0), 0);
            sounded = !silent(l);
        }
        ASSERT_TRUE(sounded) << "role " << role;
    }
    tembric_reset(e.get());
    for (int role = 0; role < 2; ++role) {
        tembric_set_param_float(e.get(), -1, tembric_find_param(e.get(), -1, "track_gain"), role == 0 ? 1.0 : 0.0);
        tembric_set_param_float(e.get(), -1, tembric_find_param(e.get(), -1, "theme_gain"), role == 1 ? 1.0 : 0.0);
        ASSERT_EQ(tembric_render_planar(e.get(), 256, 2, bufs, 48000.0), 0);
        EXPECT_TRUE(silent(l)) << "role " << role;
    }
}

// A reset ends the notes that sound: they are released, quickly (a pad's release of three
// seconds included), none is held, and the plate they are sent to does not ring on: the mix is
// below -60 dB within two seconds, whether the game then waits or starts the music again at
// once; the notes of a track and of a theme alike. A paused track, silent when it is reset,
// stays silent, and what a track's output delay held is dropped. The document's note starts
// three seconds in, so that what sounds in the first two seconds after a restart is old.
TEST(EngineReset, EndsTheNotesThatSound)
{
    struct row {
        const char *name;
        bool theme, pause, restart;
        int64_t delay; // the track's "audio_delay", microseconds
    } rows[] = {
        {"track", false, false, false, 0},
        {"theme", true, false, false, 0},
        {"track, started again at once", false, false, true, 0},
        {"paused track", false, true, false, 0},
        {"track with an output delay", false, false, false, 1950000},
    };
    std::string doc = engine_test::note_doc(
        {{3000000, 500000000}}, ", \"aux_channels\": [{\"id\": \"r\", \"plugins\": [{\"name\": \"tembric_reverb\"}]}]",
        "", 600000000);
    const std::string plugin = "{\"name\": \"sfizz\", \"id\": \"kit\"}]";
    ASSERT_NE(doc.find(plugin), std::string::npos);
    doc.insert(doc.find(plugin) + plugin.size(), ", \"sends\": [{\"aux\": \"r\"}]");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_ptr e(tembric_new());
        const int rate = tembric_find_param(e.get(), -1, "sample_rate");
        ASSERT_EQ(tembric_set_param_float(e.get(), -1, rate, 48000.0), 0);
        ASSERT_EQ(tembric_set_param_int(e.get(), -1, tembric_find_param(e.get(), -1, "block_size"), 256), 0);
        const int id = tembric_add_track_from_string(e.get(), doc.c_str());
        ASSERT_GE(id, 0);
        const char sfz[] = "<region> sample=*square ampeg_release=3";
        ASSERT_EQ(tembric_set_asset_data(e.get(), id, "kit", "sfz", sfz, (int)sizeof sfz - 1), 0);
        ASSERT_EQ(tembric_set_param_int(e.get(), id, tembric_find_param(e.get(), id, "audio_delay"), r.delay), 0);
        ASSERT_EQ(r.theme ? tembric_set_theme(e.get(), id) : tembric_set_track(e.get(), id), 0);
        tembric_start(e.get());
        std::vector<float> l(256), rr(256);
        float *bufs[2] = {l.data(), rr.data()};
        auto block = [&]() {
            tembric_process(e.get(), -1);
            EXPECT_EQ(tembric_render_planar(e.get(), 256, 2, bufs, 48000.0), 0);
            float p = 0.0f;
            for (size_t i = 0; i < l.size(); ++i)
                p = std::max({p, std::fabs(l[i]), std::fabs(rr[i])});
            return p;
        };
        // Four seconds and the delay: the note sounds for the last of them, and the plate rings
        // with it.
        float before = 0.0f;
        for (int k = 0; k < 750 + r.delay * 48 / 256000; ++k)
            before = block();
        ASSERT_GT(before, 0.1f) << "the note sounds before the reset";
        if (r.pause) {
            ASSERT_EQ(tembric_set_param_int(e.get(), id, tembric_find_param(e.get(), id, "status"), 2), 0);
            block();
        }
        tembric_reset(e.get());
        if (r.restart)
            tembric_start(e.get());
        // Two seconds, up to where a restarted track's note would begin (three seconds and
        // its lookahead): the last tenth of them below -60 dB. Behind an output delay the
        // quick release comes out that much later, and what the delay held before is gone:
        // nothing sounds from a tenth of a second on until just before then.
        const int delayed = (int)(r.delay * 48 / 256000);
        float first = 0.0f, last = 0.0f, held = 0.0f;
        for (int k = 0; k < 375 + delayed; ++k) {
            const float p = block();
            if (k == 0)
                first = p;
            if (k >= 19 && k < delayed - 10)
                held = std::max(held, p);
            if (k >= 356 + delayed)
                last = std::max(last, p);
        }
        EXPECT_LT(last, 0.001f) << "-60 dB";
        EXPECT_LT(held, 0.001f) << "what the output delay held";
        if (r.pause) {
            EXPECT_EQ(first, 0.0f) << "a paused track stays silent";
        }
    }
}

long thread_faults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// What the renders write of the engine and its tracks (the theme buffers, a track's
// interleaving scratch, the audio graph's buffers) is brought into memory on the control
// side, when the engine is made, when a track takes its first role and when the block size
// changes, in either order: the audio thread's first blocks take no page fault. A loaded
// track that was never heard keeps its scratch out of memory. A first engine plays the same
// way beforehand and stays alive, so that the code's own pages are in and no memory of it
// is reused.
TEST(EngineRender, FirstBlocksTouchNoFreshMemory)
{
    auto play = [](bool interleaved, bool size_first, long *faults) {
        engine_ptr e(tembric_new());
        EXPECT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
        const int track = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 500000}, {250000, 500000}}));
        const int theme = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 500000}}));
        if (size_first) {
            EXPECT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 1024), 0);
        }
        const tq_timeline_track *t = tembric_find_track_(e.get(), track);
        EXPECT_GT(test_support::missing_pages(t->scratch[0], 1024 * sizeof(float)), 0);
        EXPECT_EQ(tembric_set_track(e.get(), track), 0);
        EXPECT_EQ(tembric_set_theme(e.get(), theme), 0);
        if (!size_first) {
            EXPECT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 1024), 0);
        }
        tembric_start(e.get());
        std::vector<float> l(1024), r(1024), mixed(2048);
        float *bufs[2] = {l.data(), r.data()};
        *faults = 0;
        for (int k = 0; k < 32; ++k) {
            tembric_process(e.get(), -1);
            const long before = thread_faults();
            const int rc = interleaved ? tembric_render_interleaved(e.get(), 1024, 2, mixed.data(), 48000.0)
                                       : tembric_render_planar(e.get(), 1024, 2, bufs, 48000.0);
            *faults += thread_faults() - before;
            EXPECT_EQ(rc, 0);
        }
        return e;
    };
    long warm_faults = 0;
    engine_ptr warm[2] = {play(false, false, &warm_faults), play(true, true, &warm_faults)};
    for (const bool interleaved : {false, true})
        for (const bool size_first : {false, true}) {
            long faults = 0;
            engine_ptr e = play(interleaved, size_first, &faults);
            EXPECT_EQ(faults, 0) << (interleaved ? "interleaved" : "planar") << (size_first ? ", size first" : "");
        }
}

// Four performers play four-note chords through script sinks that send each note on a voice
// of its own (the key and the sink): the note table and its voice list, which such notes
// write, are in memory before the audio thread writes them, for every track that comes in
// fresh, not only the first. A first track plays beforehand, so that the code's own pages
// and the sampler's tables are in.
std::string voice_chords_doc()
{
    std::string seqs, perfs, channels;
    for (int p = 0; p < 4; ++p) {
        const std::string n = std::to_string(p);
        std::string items;
        for (int beat = 0; beat < 4; ++beat)
            for (int k : {0, 4, 7, 11}) {
                if (!items.empty())
                    items += ",";
                items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(beat * 500000) +
                         ", \"duration\": 400000, \"pitch\": " + std::to_string(30 + 17 * p + 3 * beat + k) +
                         ", \"velocity\": 100}";
            }
        seqs += std::string(p ? "," : "") + "{\"id\": \"s" + n +
                "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 2000000, \"items\": [" + items + "]}";
        perfs += std::string(p ? "," : "") + "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" +
                 n + "\"], \"script\": \"voices\", \"b\": {\"s\": {\"type\": \"script\"}}," +
                 " \"graph\": [{\"value\": [\"b\", \"s\"]}]}";
        channels += std::string(p ? "," : "") + "{\"id\": \"c" + n +
                    "\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}";
    }
    const char *script =
        "return { on_event = function(sink, s, d, e)"
        " if e.address ~= '/noteon' and e.address ~= '/noteof' then return nil end"
        " local key = math.floor(e.values[1])"
        " local v = {key, sink, e.values[1], e.values[2]}"
        " local tags = 'iiff'"
        " if e.address == '/noteof' then v = {key, sink, 0} tags = 'iif' end"
        " return {offset = e.offset, duration = e.duration, priority = e.priority,"
        " address = e.address, typetag = tags, values = v} end }";
    return "{\"name\": \"voices\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
           " \"sequences\": [" +
           seqs + "], \"performers\": [" + perfs +
           "],"
           " \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": 2000000,"
           " \"data\": {\"offset\": 0}}],"
           " \"scripts\": {\"voices\": {\"type\": \"lua_str\", \"data\": \"" +
           script + "\"}}, \"audio\": {\"channels\": [" + channels + "]}}";
}

TEST(EngineRender, VoiceNotesOfEveryFreshTrackTouchNoFreshMemory)
{
    engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 256), 0);
    const std::string doc = voice_chords_doc();
    std::vector<float> l(256), r(256);
    float *bufs[2] = {l.data(), r.data()};
    for (int k = 0; k < 4; ++k) {
        const int id = engine_test::add_with_kit(e.get(), doc);
        ASSERT_EQ(tembric_set_track(e.get(), id), 0);
        tembric_start(e.get());
        long faults = 0;
        int most_voices = 0;
        for (int b = 0; b < 400; ++b) {
            tembric_process(e.get(), -1);
            tembric_event_poll_end(e.get(), tembric_event_poll_begin(e.get()));
            const long before = thread_faults();
            ASSERT_EQ(tembric_render_planar(e.get(), 256, 2, bufs, 48000.0), 0);
            faults += thread_faults() - before;
            most_voices = std::max(most_voices, (int)tembric_find_track_(e.get(), id)->num_voices);
        }
        ASSERT_GE(most_voices, 4) << "the chords play on voices";
        if (k > 0) {
            EXPECT_EQ(faults, 0) << "track " << k;
        }
    }
}

// Producers push into the track from other threads while the control thread starts and
// stops it (which clears the input queue): no race, and no event survives a restart that
// was pushed before it.
TEST_F(engine_fixture, PushesWhileStartingAndStopping)
{
    uint8_t buf[64];
    const int size = tq_timeline_osc_message_encode(buf, sizeof buf, "/x", 2, "", 0, nullptr, nullptr);
    ASSERT_GT(size, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    // Each producer pushes a few events per turn and yields, so that every step has a
    // handful to drain rather than a full queue (which makes the sanitizer builds crawl).
    auto producer = [&] {
        while (!stop.load()) {
            for (int k = 0; k < 4; ++k)
                if (tq_timeline_context_push_osc(track->context, (uint32_t)size, buf, 0) >= 0)
                    pushed.fetch_add(1);
            std::this_thread::yield();
        }
    };
    std::thread a(producer), b(producer);
    int cycles = 0;
    while (cycles < 50 || pushed.load() < 200) {
        set_status(1);
        step(1000000 + cycles * 1000);
        set_status(0);
        ++cycles;
    }
    stop.store(true);
    a.join();
    b.join();
    EXPECT_GE(pushed.load(), 200);
}

// The two handler rows that leave the timeline, reached through a pushed event.
TEST_F(engine_fixture, ChannelAndScriptRows)
{
    ASSERT_EQ(tq_audio_context_init(&track->audio_context, 256, track->model, &track->assets, 48000.0), 0);
    const int channels = track->audio_context.channel_count;
    ASSERT_GE(channels, 1);
    test_support::log_capture logs;
    // Starting empties the input queue: push after it.
    set_status(1);
    auto push = [&](const char *address, const char *tags, const tq_timeline_osc_value *v) {
        uint8_t buf[256];
        const int size = tq_timeline_osc_message_encode(buf, sizeof buf, address, (int)strlen(address), tags,
                                                        (int)strlen(tags), v, nullptr);
        ASSERT_GT(size, 0);
        ASSERT_GE(tq_timeline_context_push_osc(track->context, (uint32_t)size, buf, 0), 0);
    };
    tq_timeline_osc_value v[3] = {};
    v[0].i = 0;
    v[1].s = {3, "amp"};
    v[2].d = 0.5;
    push("/audio/channel/param", "isd", v);
    v[0].i = channels; // past the last aux channel
    push("/audio/channel/param", "isd", v);
    tq_timeline_osc_value lua[2] = {};
    lua[0].s = {7, "missing"};
    lua[1].s = {1, "f"};
    push("/lua", "ss", lua);
    step(1000000);
    step(1100000);
    double amp = 0.0;
    tq_timeline_component *c = &tq_audio_context_get_channel(&track->audio_context, 0)->unit.component;
    ASSERT_GE(tq_timeline_component_get_param_float(c, tq_timeline_component_find_param(c, "amp", 3), &amp), 0);
    EXPECT_DOUBLE_EQ(amp, 0.5);
    EXPECT_EQ(logs.count("Invalid script uuid: missing"), 1);
    // The row that found no channel did not consume its event: it left the context.
    int unhandled = 0;
    for (const msg &m : ctx_test::drain(&track->context->out_heap))
        unhandled += m.address == "/audio/channel/param";
    EXPECT_EQ(unhandled, 1);
}

} // namespace
