/*
 * Exercises the asset layer that carries media bytes from the host into a track's audio graph:
 * lookups and data storage on tq_asset_handler and tq_asset, then delivery through the handler's
 * loaded callback into sampler and file-player plugins. A fake_track component supplies the track
 * parameters the loader reads (disk streaming, base path, resample quality, pre-roll).
 * track_fixture builds the model, the asset table and the audio context from a JSON document in
 * that order and tears them down in reverse. Each delivery stores the bytes first and then calls
 * the installed callback, so tests check the return code, plugin state, log lines and rendered
 * peak levels.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/asset.h"
#include "audio/audio_context.h"
#include "audio/file_player.h"
#include "audio/sampler.h"
#include "audio/sampler_plugin.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "model/track_reader.h"
#include "tests/audio/bomb_fixture_util.h"
#include "tests/audio/sfz_fixture_util.h"
#include "tests/support.h"

namespace {

// The track parameters the loader reads, on a component of their own.
struct fake_track {
    // Kept as the first member so that of() can cast the component pointer the callbacks receive
    // back to the whole fake_track.
    tq_timeline_component component; // first, as in the track
    bool disk_streaming = false;
    std::string base;
    int64_t quality = 0;
    int64_t pre_roll = 0;

    static fake_track *of(tq_timeline_component *c) { return reinterpret_cast<fake_track *>(c); }
    // Four parameters, matching the index range that type() and get() accept.
    static int num(tq_timeline_component *) { return 4; }
    static int type(tq_timeline_component *, int i)
    {
        // Types in the same order as the names registered in the constructor: 0 bool, 1 string, 2
        // and 3 int; any other index is not found.
        const int types[] = {TQ_TIMELINE_PARAM_TYPE_BOOL, TQ_TIMELINE_PARAM_TYPE_STRING, TQ_TIMELINE_PARAM_TYPE_INT,
                             TQ_TIMELINE_PARAM_TYPE_INT};
        return i >= 0 && i < 4 ? types[i] : TQ_TIMELINE_ERR_NOT_FOUND;
    }
    static int get(tq_timeline_component *c, int i, void *buf, int size)
    {
        fake_track *t = of(c);
        switch (i) {
        // A boolean goes out as a single byte, 1 or 0.
        case 0: *(uint8_t *)buf = t->disk_streaming ? 1 : 0; return 0;
        case 1: {
            // With no buffer the call only reports the length, so a caller can size its buffer
            // first; a base of "/media" returns 6.
            if (!buf || size <= 0)
                return (int)t->base.size();
            // Copies at most size bytes and no terminator, returning the count copied, so a base
            // longer than the buffer comes back cut short.
            const int n = std::min((int)t->base.size(), size);
            memcpy(buf, t->base.data(), (size_t)n);
            return n;
        }
        // Ints are written as 8 raw bytes, so buf must hold an int64_t.
        case 2: memcpy(buf, &t->quality, 8); return 0;
        case 3: memcpy(buf, &t->pre_roll, 8); return 0;
        }
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    fake_track()
    {
        // The component is initialised before its ops and name table are filled in below.
        tq_timeline_component_init(&component);
        component.ops.get_num_params = num;
        component.ops.get_param_type = type;
        component.ops.get_param_value = get;
        // Each name is tied to its index, so a parameter can be found by name; the order must
        // match type() and get().
        const char *names[] = {"disk_streaming", "asset_base_path", "resample_quality", "pre_roll"};
        for (int i = 0; i < 4; ++i)
            tq_timeline_strtable_set(&component.names, names[i], 64, i);
    }
    ~fake_track() { tq_timeline_component_deinit(&component); }
    // Copies are deleted because each instance deinits its own component in its destructor.
    fake_track(const fake_track &) = delete;
    fake_track &operator=(const fake_track &) = delete;
};

using test_support::log_capture;

// Runs during static initialisation, before any test, to switch logging off; the comma operator
// only gives the call a bool to initialise. Tests that check messages raise the level again
// through log_capture.
const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

// A track's model, assets and audio graph, built the way the track builds them.
struct track_fixture {
    tq_timeline_track_model model;
    tq_asset_handler assets{};
    tq_audio_context ctx;
    fake_track track;

    // Defaults are 512-frame blocks at 48 kHz. Failures are EXPECTs because an ASSERT cannot stop
    // the test from inside a constructor.
    explicit track_fixture(const std::string &doc, uint32_t block = 512, double rate = 48000.0)
    {
        EXPECT_EQ(tq_timeline_track_model_init(&model), 0);
        EXPECT_EQ(tq_timeline_track_model_read_string(&model, doc.c_str()), 0) << doc;
        const int n = tq_timeline_array_get_length(&model.media);
        // At least one slot is allocated, so a document without media still gets a non-null,
        // zeroed table, while count keeps the true media count, possibly 0.
        assets.assets = (tq_asset *)calloc((size_t)std::max(n, 1), sizeof(tq_asset));
        assets.count = n;
        for (int k = 0; k < n; ++k) {
            const auto *item = (const tq_timeline_track_media_item *)tq_timeline_array_get_ptr(&model.media, k);
            tq_asset &a = assets.assets[k];
            snprintf(a.id, sizeof a.id, "%s", item->id);
            a.type = item->type;
            // Items of unknown type keep an empty uri, which calloc left zeroed.
            if (item->uri && item->type != TQ_TIMELINE_MEDIA_TYPE_UNKNOWN)
                snprintf(a.uri, sizeof a.uri, "%s", item->uri);
        }
        // The context is built last, from the model and the filled table; deliveries only load
        // plugins if this call installs assets.loaded.
        EXPECT_EQ(tq_audio_context_init(&ctx, block, &model, &assets, rate), 0);
    }
    ~track_fixture()
    {
        // Torn down in reverse of construction: the context refers to the model and the assets, so
        // it goes first.
        tq_audio_context_deinit(&ctx);
        tq_asset_handler_deinit(&assets);
        tq_timeline_track_model_deinit(&model);
    }
    track_fixture(const track_fixture &) = delete;
    track_fixture &operator=(const track_fixture &) = delete;

    // What the host's delivery does: store, then call the installed callback.
    int deliver(const char *id, const void *bytes, int64_t length)
    {
        // An unknown id returns the lookup's negative code untouched; nothing is stored or loaded.
        const int index = tq_asset_handler_find_asset(&assets, id);
        if (index < 0)
            return index;
        const int rc = tq_asset_set_asset_data(tq_asset_handler_get_asset(&assets, index), bytes, length);
        // A refused store, or a handler with no callback, stops here; data that was stored stays
        // in the asset.
        if (rc < 0 || !assets.loaded)
            return rc;
        // The callback gets the track's component, from which the loader reads the fake_track
        // parameters.
        return assets.loaded(&track.component, &assets, id);
    }
    int deliver(const char *id, const std::string &text) { return deliver(id, text.data(), (int64_t)text.size()); }
    int deliver(const char *id, const std::vector<unsigned char> &bytes)
    {
        return deliver(id, bytes.data(), (int64_t)bytes.size());
    }

    // Aux channels follow the regular ones, so in SFZ_DOC the reverb is channel 2.
    tq_audio_plugin *plugin(int channel, int j = 0) { return ctx.channels[channel].plugins[j]; }
    // Both casts take the channel's first plugin to be of that kind; the caller must know from the
    // document which kind it is.
    tq_audio_sfizz_plugin *sampler(int channel) { return reinterpret_cast<tq_audio_sfizz_plugin *>(plugin(channel)); }
    tq_audio_playbuf *player(int channel) { return reinterpret_cast<tq_audio_playbuf *>(plugin(channel)); }

    // Renders blocks and returns the peak of the left output; *last receives its last sample.
    float render_peak(int blocks, float *last = nullptr)
    {
        // Only the left buffer is measured; the right one is there because the render call writes
        // two channels.
        std::vector<float> l(ctx.block_size), r(ctx.block_size);
        float *out[2] = {l.data(), r.data()};
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            // Each block renders at the context's current block size and rate, so a test that
            // changes them sees the change here too.
            EXPECT_EQ(tq_audio_context_render(&ctx, (int)ctx.block_size, 2, out, ctx.sample_rate), 0);
            for (float s : l)
                peak = std::max(peak, std::fabs(s));
        }
        // last comes from the final block only, after the earlier blocks have let converters
        // settle.
        if (last)
            *last = l.back();
        return peak;
    }
};

// Writes a mono 32-bit float WAV in which every frame is 0.5 and returns its raw bytes for
// in-memory delivery; expected levels below are 0.5 times the media gain.
std::vector<unsigned char> wav_bytes(const SfzTempDir &dir, int rate, long frames)
{
    const std::string path = dir.file("fixture.wav");
    EXPECT_TRUE(
        sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, frames, [](long, int) { return 0.5f; }));
    return sfz_read_bytes(path);
}

// A one-region instrument on sfizz's generated sine, so it plays without any sample file on disk.
const char *const SINE = "<region> sample=*sine";

TEST(Asset, HandlerLookupAndTypeNames)
{
    // Ids "a" twice and one empty id: the lookup returns the first match, and a null id matches
    // the empty one.
    tq_asset assets[3] = {};
    strcpy(assets[0].id, "a");
    assets[0].type = TQ_TIMELINE_MEDIA_TYPE_SFZ;
    strcpy(assets[1].id, "");
    assets[1].type = TQ_TIMELINE_MEDIA_TYPE_AUDIO;
    strcpy(assets[2].id, "a");
    // A type value outside the known ones, whose name falls back to "unknown".
    assets[2].type = 9;
    tq_asset_handler h{assets, 3, nullptr, nullptr};
    EXPECT_EQ(tq_asset_handler_get_num_assets(&h), 3);
    EXPECT_EQ(tq_asset_handler_find_asset(&h, "a"), 0);
    EXPECT_EQ(tq_asset_handler_find_asset(&h, nullptr), 1);
    EXPECT_EQ(tq_asset_handler_find_asset(&h, "b"), -1);
    EXPECT_EQ(tq_asset_handler_get_asset(&h, 2), &assets[2]);
    EXPECT_EQ(tq_asset_handler_get_asset(&h, 3), nullptr);
    EXPECT_EQ(tq_asset_handler_get_asset(&h, -1), nullptr);
    EXPECT_STREQ(tq_asset_get_typestr(&assets[0]), "sfz");
    EXPECT_STREQ(tq_asset_get_typestr(&assets[1]), "audio");
    EXPECT_STREQ(tq_asset_get_typestr(&assets[2]), "unknown");
    // A null table with a nonzero count yields not-found rather than -1.
    tq_asset_handler broken{nullptr, 2, nullptr, nullptr};
    EXPECT_EQ(tq_asset_handler_find_asset(&broken, "a"), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(Asset, DataIsCopiedWithATerminatorAndRefusedWhenItCannotBeHeld)
{
    tq_asset a{};
    const char bytes[] = {'x', 'y', '\0', 'z'};
    // Four bytes with a nul inside: all four are copied into a new buffer, and one terminator byte
    // follows them so text assets read as C strings.
    ASSERT_EQ(tq_asset_set_asset_data(&a, bytes, 4), 0);
    ASSERT_NE(a.data, nullptr);
    EXPECT_NE(a.data, bytes);
    EXPECT_EQ(a.length, 4u);
    EXPECT_EQ(a.has_data, 1);
    EXPECT_EQ(memcmp(a.data, bytes, 4), 0);
    EXPECT_EQ(a.data[4], '\0');

    // A negative length and one past the uint32 range are refused with different codes.
    EXPECT_EQ(tq_asset_set_asset_data(&a, bytes, -1), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_asset_set_asset_data(&a, bytes, (int64_t)UINT32_MAX + 1), TQ_TIMELINE_ERR_OVERFLOW);
    EXPECT_EQ(a.length, 4u); // a refused delivery changes nothing

    // A zero-length, non-null delivery still counts as data; a null pointer instead clears the
    // asset.
    ASSERT_EQ(tq_asset_set_asset_data(&a, "", 0), 0);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.has_data, 1);
    ASSERT_EQ(tq_asset_set_asset_data(&a, nullptr, 12), 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.has_data, 0);
}

// Two channels share the kit asset, spare is listed but played by nobody, and the aux reverb has
// no asset id.
const std::string SFZ_DOC = R"({
    "media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz"}},
              {"id": "spare", "type": "sfz", "data": {"uri": "spare.sfz"}}],
    "audio": {"channels": [{"id": "c0", "plugins": [{"name": "sfizz", "id": "kit"}]},
                           {"id": "c1", "plugins": [{"name": "sfizz", "id": "kit"}]}],
              "aux_channels": [{"id": "r", "plugins": [{"name": "tembric_reverb"}]}]}})";

TEST(Asset, SfzDeliveryInitialisesEverySamplerOfTheAsset)
{
    track_fixture f(SFZ_DOC);
    // Kept so the test can check by pointer that no delivery below replaces the reverb plugin.
    tq_audio_plugin *reverb = f.plugin(2);
    // Data for an asset that no plugin plays is stored and loads nothing.
    EXPECT_EQ(f.deliver("spare", SINE), 0);
    EXPECT_EQ(tq_audio_sfizz_get_synth(f.sampler(0)), nullptr);
    // Not delivered through the handler: unknown, nothing touched.
    EXPECT_EQ(f.deliver("nope", SINE), TQ_TIMELINE_ERR_GENERIC);
    // An empty id names no plugin, not even the reverb whose asset id is empty.
    EXPECT_EQ(on_asset_loaded_(&f.track.component, &f.assets, ""), 0);
    EXPECT_EQ(f.plugin(2), reverb);

    ASSERT_EQ(f.deliver("kit", SINE), 0);
    tq_sampler *s0 = tq_audio_sfizz_get_synth(f.sampler(0));
    tq_sampler *s1 = tq_audio_sfizz_get_synth(f.sampler(1));
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    // Each sampler gets its own synthesizer even though both read the same asset.
    EXPECT_NE(s0, s1);
    EXPECT_STREQ(f.sampler(0)->plugin.asset_id, "kit");
    EXPECT_EQ(f.plugin(2), reverb);

    // Note 60 at velocity 100 goes to the second channel, so the peak shows that the second
    // sampler plays too, not only the first.
    tq_audio_channel_send_note_on(&f.ctx.channels[1], 0, 0, 60, 100);
    EXPECT_GT(f.render_peak(4), 0.01f);
}

TEST(Asset, SfzWithoutDataOrWithBadTextLeavesSilentListedSamplers)
{
    track_fixture f(SFZ_DOC);
    log_capture log(TQ_LOG_LEVEL_DEBUG);
    // A null delivery stores no data, returns 0 and leaves the samplers without a synthesizer.
    EXPECT_EQ(f.deliver("kit", nullptr, 0), 0);
    EXPECT_EQ(tq_audio_sfizz_get_synth(f.sampler(0)), nullptr);

    ASSERT_EQ(f.deliver("kit", SINE), 0);
    ASSERT_NE(tq_audio_sfizz_get_synth(f.sampler(0)), nullptr);
    // Text without a playable region: the first sampler fails, is kept listed and silent,
    // and the second one is not reached in this call.
    tq_sampler *second = tq_audio_sfizz_get_synth(f.sampler(1));
    // The parse failure comes back as invalid-IO and is logged with the asset id and its uri.
    EXPECT_EQ(f.deliver("kit", "<region> key=60"), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_TRUE(log.contains("Could not load sfizz source kit 'kit.sfz': Error parsing sfz."));
    // The failed sampler stays in the channel instead of being removed.
    ASSERT_EQ(f.ctx.channels[0].plugin_count, 1);
    EXPECT_EQ(tq_audio_sfizz_get_synth(f.sampler(0)), nullptr);
    EXPECT_EQ(tq_audio_sfizz_get_synth(f.sampler(1)), second);
    tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 60, 100);
    std::vector<float> l(512), r(512);
    float *out[2] = {l.data(), r.data()};
    // Rendering with the silent sampler still succeeds, and every left sample is exactly zero.
    ASSERT_EQ(tq_audio_context_render(&f.ctx, 512, 2, out, 48000.0), 0);
    for (float s : l)
        ASSERT_EQ(s, 0.0f);

    // A later good delivery brings both back, each with a new synthesizer.
    ASSERT_EQ(f.deliver("kit", SINE), 0);
    EXPECT_NE(tq_audio_sfizz_get_synth(f.sampler(0)), nullptr);
    EXPECT_NE(tq_audio_sfizz_get_synth(f.sampler(1)), nullptr);
    EXPECT_EQ(f.sampler(0)->quality.load(), 1);
}

TEST(Asset, SamplerFollowsTheGraphRate)
{
    track_fixture f(SFZ_DOC, 256, 44100.0);
    // The rate changes after the graph is built but before delivery, so the synthesizer made at
    // delivery takes 96 kHz and keeps the 256-frame block.
    ASSERT_EQ(tq_audio_context_set_sample_rate(&f.ctx, 96000.0), 0);
    ASSERT_EQ(f.deliver("kit", SINE), 0);
    EXPECT_EQ(f.sampler(0)->plugin.unit.sample_rate, 96000.0);
    EXPECT_EQ(f.sampler(0)->plugin.unit.block_size, 256u);
}

// Builds a one-clip document at 60 BPM: the sequence starts at 1 s, its item 1 s after that and
// lasts 1 s, at volume -6 dB. markers is spliced in as raw JSON.
std::string audio_doc(const std::string &markers)
{
    return R"({"tempi": [[0, 1000000]],
        "media": [{"id": "m1", "type": "audio", "data": {"uri": "a.wav", "volume": -6}}],
        "sequences": [{"id": "s", "type": "audio_source", "offset": 1000000,
                       "items": [{"type": "audio_source", "id": "m1", "offset": 1000000, "duration": 1000000}]}],
        "markers": )" +
           markers + R"(,
        "audio": {"channels": [{"id": "c0", "plugins": [{"name": "playbuf", "id": "m1"}]}]}})";
}

TEST(Asset, AudioFromMemoryLoadsThePlayerWithLoopAndMediaRange)
{
    SfzTempDir dir;
    const auto bytes = wav_bytes(dir, 8000, 40000);
    // Each case gives the markers and the loop frames and switch the player should end up with.
    struct loop_case {
        const char *markers;
        int64_t loop_start, loop_end;
        uint8_t loop;
    };
    // First case worked through: jump target 1 s to marker end 2 s + 1 s = 3 s, at 8000 Hz, gives
    // frames 8000 and 24000.
    const loop_case cases[] = {
        // The first marker loops from its jump target to its end: 1 s .. 3 s at 60 BPM.
        {R"([{"id": "j", "type": "jump", "offset": 2000000, "duration": 1000000, "data": {"offset": 1000000}}])", 8000,
         24000, 1},
        // A script marker first: no loop region, whatever follows.
        {R"([{"id": "s", "type": "script", "offset": 0, "data": {"script": "x", "function": "f"}},
             {"id": "j", "type": "jump", "offset": 2000000, "duration": 1000000, "data": {"offset": 1000000}}])",
         0, 0, 0},
        {"[]", 0, 0, 0},
    };
    for (const loop_case &c : cases) {
        track_fixture f(audio_doc(c.markers));
        // Gain is read before delivery to show that it comes from the document's -6 dB when the
        // graph is built and survives loading.
        const float gain = f.player(0)->gain;
        EXPECT_FLOAT_EQ(gain, tq_audio_dbamp(-6.0f));
        ASSERT_EQ(f.deliver("m1", bytes), 0) << c.markers;
        tq_audio_playbuf *p = f.player(0);
        ASSERT_NE(p->plugin.ops.render, nullptr);
        EXPECT_STREQ(p->plugin.asset_id, "m1");
        EXPECT_FLOAT_EQ(p->gain, gain);
        EXPECT_EQ(p->loop_start, c.loop_start) << c.markers;
        EXPECT_EQ(p->loop_end, c.loop_end) << c.markers;
        EXPECT_EQ(p->loop.load(), c.loop) << c.markers;
        // The item starts at 2 s and ends at 3 s of the track, in the file's frames.
        EXPECT_EQ(f.ctx.channels[0].has_media, 1);
        // Sequence offset 1 s plus item offset 1 s is 2 s, times 8000 Hz = 16000; adding the 1 s
        // duration gives 24000.
        EXPECT_EQ(f.ctx.channels[0].media_start_frame, 16000);
        EXPECT_EQ(f.ctx.channels[0].media_end_frame, 24000);

        // Note and velocity are 0, and the test still expects the file to play.
        tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 0, 0);
        // Once the converter has settled the file's level arrives at the media gain.
        float last = 0.0f;
        f.render_peak(4, &last);
        // The file is at 8000 Hz against a 48 kHz graph, so playback runs through a converter; the
        // tolerance covers what it leaves.
        EXPECT_NEAR(last, 0.5f * gain, 0.005);
    }
}

// A graph built ahead of its use makes its file converters only when first silenced for use;
// a delivery to a graph that can be heard makes them at once. Either way a file at another
// rate plays converted, and every player of the asset reads the one delivered copy.
TEST(Asset, ConvertersWaitUntilTheGraphCanBeHeard)
{
    SfzTempDir dir;
    const auto bytes = wav_bytes(dir, 8000, 40000);
    const std::string two_players =
        R"({"media": [{"id": "m1", "type": "audio", "data": {"uri": "a.wav"}}],
            "audio": {"channels": [{"id": "c0", "plugins": [{"name": "playbuf", "id": "m1"}]},
                                   {"id": "c1", "plugins": [{"name": "playbuf", "id": "m1"}]}]}})";
    // held_back stores 0 in heard before delivery, standing for a graph built ahead of use.
    for (const bool held_back : {true, false}) {
        track_fixture f(two_players);
        if (held_back)
            f.ctx.heard.store(0);
        ASSERT_EQ(f.deliver("m1", bytes), 0);
        for (int c = 0; c < 2; ++c) {
            // A converter and its buffer are both absent exactly when the graph was held back.
            EXPECT_EQ(f.player(c)->resampler == nullptr, held_back) << c;
            EXPECT_EQ(f.player(c)->resample_buffer == nullptr, held_back) << c;
        }
        // Silencing makes the converters in the held-back case and keeps the existing ones
        // otherwise.
        tq_audio_context_silence(&f.ctx);
        for (int c = 0; c < 2; ++c)
            ASSERT_NE(f.player(c)->resampler, nullptr) << held_back;
        // Replacing the asset's bytes leaves the players reading the block they hold.
        ASSERT_EQ(tq_asset_set_asset_data(tq_asset_handler_get_asset(&f.assets, 0), "x", 1), 0);
        tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 0, 0);
        float last = 0.0f;
        f.render_peak(4, &last);
        // The full 0.5 here, because this document gives no volume.
        EXPECT_NEAR(last, 0.5f, 0.005) << held_back;
    }
}

TEST(Asset, PlayerFollowsTheGraphBlockSizeAndKeepsItsLoopSwitch)
{
    SfzTempDir dir;
    const auto bytes = wav_bytes(dir, 8000, 40000);
    // A 16384-frame block, well above the default, which the player must take from the graph.
    track_fixture f(audio_doc("[]"), 16384);
    ASSERT_EQ(f.deliver("m1", bytes), 0);
    EXPECT_EQ(f.player(0)->plugin.unit.block_size, 16384u);
    tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 0, 0);
    float last = 0.0f;
    f.render_peak(2, &last);
    EXPECT_NEAR(last, 0.5f * f.player(0)->gain, 0.005);

    // The control side switched looping on; a new delivery without a loop region keeps it.
    tq_timeline_component *c = &f.player(0)->plugin.unit.component;
    // Parameter 0 of the player's component is its loop switch, set here as the control side would
    // set it.
    ASSERT_EQ(tq_timeline_component_set_param_bool(c, 0, true), 0);
    ASSERT_EQ(f.deliver("m1", bytes), 0);
    EXPECT_EQ(f.player(0)->loop.load(), 1);
}

TEST(Asset, TrackPreRollShiftsTheMediaRange)
{
    SfzTempDir dir;
    const auto bytes = wav_bytes(dir, 8000, 8000);
    track_fixture f(audio_doc("[]"));
    // 0.5 s of pre-roll moves the start from 2 s to 2.5 s, i.e. 20000 frames, and the end to 3.5
    // s, i.e. 28000 frames.
    f.track.pre_roll = 500000;
    ASSERT_EQ(f.deliver("m1", bytes), 0);
    EXPECT_EQ(f.ctx.channels[0].media_start_frame, 20000);
    EXPECT_EQ(f.ctx.channels[0].media_end_frame, 28000);
}

TEST(Asset, AudioFailuresLeaveTheChannelWithAnUnloadedPlayer)
{
    SfzTempDir dir;
    track_fixture f(audio_doc("[]"));
    log_capture log(TQ_LOG_LEVEL_DEBUG);
    // Bytes that are no audio file fail with the generic code and a log line naming the id and the
    // uri.
    EXPECT_EQ(f.deliver("m1", std::string("not audio at all")), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_TRUE(log.contains("Could not load audio source m1 'a.wav': Generic"));
    ASSERT_EQ(f.ctx.channels[0].plugin_count, 1);
    // The player stays in place with no render op, and the channel drops its media range.
    EXPECT_EQ(f.player(0)->plugin.ops.render, nullptr);
    EXPECT_EQ(f.ctx.channels[0].has_media, 0);
    // Without disk streaming an empty delivery is no file (never a path).
    EXPECT_EQ(f.deliver("m1", "", 0), TQ_TIMELINE_ERR_INVALID_IO);
    // No data, no disk streaming: nothing to load.
    EXPECT_EQ(f.deliver("m1", nullptr, 0), 0);
    // Second delivery of good data replaces the failed player.
    ASSERT_EQ(f.deliver("m1", wav_bytes(dir, 8000, 800)), 0);
    // The same slot now renders, so an earlier failed load does not block a later good one.
    EXPECT_NE(f.player(0)->plugin.ops.render, nullptr);
}

// A file that decodes to far more than its bytes carry (an Ogg Vorbis of one-byte packets):
// as a file player's asset it is refused, the asset named; as an instrument's sample it is
// left out with its region, named, and the instrument plays the rest.
TEST(Asset, DecodeBombsAreRefusedNamingTheFile)
{
    SfzTempDir dir;
    const std::vector<uint8_t> bomb = vorbis_bomb(2, 32768);
    // The bomb goes next to kit.sfz so that the instrument can name it by a relative sample path.
    ASSERT_TRUE(sfz_write_bytes(dir.file("bomb.ogg"), bomb.data(), bomb.size()));
    ASSERT_TRUE(sfz_write_audio(dir.file("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 48000,
                                [](long i, int) { return 0.5f * (float)std::sin(i * 0.05); }));
    // kit's uri is an absolute path in the temp dir, and the sfz's relative sample names resolve
    // there, as the logged sample path shows.
    track_fixture f(R"({"media": [{"id": "kit", "type": "sfz", "data": {"uri": ")" + dir.file("kit.sfz") +
                    R"("}}, {"id": "m1", "type": "audio", "data": {"uri": "a.ogg"}}],
        "audio": {"channels": [{"id": "c0", "plugins": [{"name": "sfizz", "id": "kit"}]},
                               {"id": "c1", "plugins": [{"name": "playbuf", "id": "m1"}]}]}})");
    log_capture log;
    // The player's asset is refused as a whole: generic code, two log lines, and the player left
    // unloaded.
    EXPECT_EQ(f.deliver("m1", bomb.data(), (int64_t)bomb.size()), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_TRUE(log.contains("audio in memory refused: its 69177 bytes claim"));
    EXPECT_TRUE(log.contains("Could not load audio source m1 'a.ogg'"));
    EXPECT_EQ(f.player(1)->plugin.ops.render, nullptr);

    log.clear();
    // The instrument itself loads, returning 0, even though one of its two samples is refused.
    EXPECT_EQ(f.deliver("kit", "<region> key=60 sample=bomb.ogg\n<region> key=62 sample=tone.wav\n"), 0);
    EXPECT_TRUE(log.contains("sample '" + dir.file("bomb.ogg") + "' refused: its 69177 bytes"));
    tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 60, 100);
    // Key 60 maps only to the dropped region and renders exact silence; key 62 plays the tone.
    EXPECT_EQ(f.render_peak(4), 0.0f);
    tq_audio_channel_send_note_on(&f.ctx.channels[0], 0, 0, 62, 100);
    EXPECT_GT(f.render_peak(4), 0.1f);
}

TEST(Asset, DiskStreamingJoinsBasePathAndUri)
{
    struct path_case {
        const char *base;
        const char *uri;
        int rc;
        const char *opened; // the path the player tried, nullptr when nothing was opened
    };
    // Lengths chosen so the joined path is too long: 2100 base characters alone, or 2040 plus a
    // slash and a 12-character name.
    const std::string long_base(2100, 'b');
    const std::string near_full(2040, 'c');
    // None of the named files exist, so a path that passes the checks fails at open with the
    // generic code and logs the path it tried; a refused path logs no open at all.
    const path_case cases[] = {
        {"/media", "a.wav", TQ_TIMELINE_ERR_GENERIC, "/media/a.wav"},
        {"/media/", "a.wav", TQ_TIMELINE_ERR_GENERIC, "/media/a.wav"},
        {"", "a.wav", TQ_TIMELINE_ERR_GENERIC, "a.wav"},
        {"/media", "sub/a..b.wav", TQ_TIMELINE_ERR_GENERIC, "/media/sub/a..b.wav"},
        {"/media", "../a.wav", TQ_TIMELINE_ERR_INVALID_IO, nullptr},
        {"/media", "sub/../../a.wav", TQ_TIMELINE_ERR_INVALID_IO, nullptr},
        {"/media", "sub/..", TQ_TIMELINE_ERR_INVALID_IO, nullptr},
        {"/media", "/etc/a.wav", TQ_TIMELINE_ERR_INVALID_IO, nullptr},
        {long_base.c_str(), "a.wav", TQ_TIMELINE_ERR_OVERFLOW, nullptr},
        {near_full.c_str(), "abcdefgh.wav", TQ_TIMELINE_ERR_OVERFLOW, nullptr},
    };
    for (const path_case &c : cases) {
        std::string doc = audio_doc("[]");
        // Swaps the quoted uri, 7 characters with its quotes, for the case's uri.
        doc.replace(doc.find("\"a.wav\""), 7, std::string("\"") + c.uri + "\"");
        track_fixture f(doc);
        f.track.disk_streaming = true;
        f.track.base = c.base;
        log_capture log(TQ_LOG_LEVEL_DEBUG);
        // With disk streaming on and no data, the loader opens the joined base and uri from disk.
        EXPECT_EQ(f.deliver("m1", nullptr, 0), c.rc) << c.base << " + " << c.uri;
        if (c.opened)
            EXPECT_TRUE(log.has_line_ending(std::string("Error opening audio file. ") + c.opened)) << c.opened;
        else
            EXPECT_FALSE(log.contains("Error opening audio file.")) << c.uri;
    }
}

TEST(Asset, DiskStreamingLoadsFromThePathWithoutData)
{
    SfzTempDir dir;
    ASSERT_TRUE(sfz_write_audio(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 4000,
                                [](long, int) { return 0.25f; }));
    track_fixture f(audio_doc("[]"));
    f.track.disk_streaming = true;
    f.track.base = dir.path;
    ASSERT_EQ(f.deliver("m1", nullptr, 0), 0);
    EXPECT_NE(f.player(0)->plugin.ops.render, nullptr);
    // file_frames matches the 4000 frames written, so the file on disk was actually read.
    EXPECT_EQ(f.player(0)->file_frames, 4000);

    // A relative base path resolves against the working directory, like the bare uri.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    f.track.base = "";
    const int rc = f.deliver("m1", nullptr, 0);
    // The directory is restored before rc is checked, so a failed check cannot leave later tests
    // in the temp dir.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(f.player(0)->plugin.ops.render, nullptr);
}

TEST(Asset, ResampleQualityComesFromTheTrack)
{
    SfzTempDir dir;
    // An 8000 Hz file against the 48 kHz graph, so a converter type has to be chosen.
    const auto bytes = wav_bytes(dir, 8000, 800);
    // Quality values 0, 1 and 2 choose best, medium and fastest sinc; the out-of-range 3 falls
    // back to best.
    const int expected[] = {SRC_SINC_BEST_QUALITY, SRC_SINC_MEDIUM_QUALITY, SRC_SINC_FASTEST, SRC_SINC_BEST_QUALITY};
    for (int q = 0; q < 4; ++q) {
        track_fixture f(audio_doc("[]"));
        f.track.quality = q;
        ASSERT_EQ(f.deliver("m1", bytes), 0);
        EXPECT_EQ(f.player(0)->converter, expected[q]) << q;
    }
}

TEST(Asset, ContextWithoutTrackParametersUsesMemoryAndTheDocumentPreRoll)
{
    SfzTempDir dir;
    track_fixture f(audio_doc("[]"));
    const int index = tq_asset_handler_find_asset(&f.assets, "m1");
    const auto bytes = wav_bytes(dir, 8000, 800);
    ASSERT_EQ(
        tq_asset_set_asset_data(tq_asset_handler_get_asset(&f.assets, index), bytes.data(), (int64_t)bytes.size()), 0);
    // A null component means there are no track parameters, so the bytes come from memory and the
    // pre-roll from the document.
    ASSERT_EQ(on_asset_loaded_(nullptr, &f.assets, "m1"), 0);
    EXPECT_NE(f.player(0)->plugin.ops.render, nullptr);
    // A handler whose context has gone loads nothing.
    tq_asset_handler orphan{f.assets.assets, f.assets.count, nullptr, nullptr};
    EXPECT_EQ(on_asset_loaded_(nullptr, &orphan, "m1"), 0);
}

} // namespace

namespace {

// Plugins are made from the model's media types and deliveries go by the handler's asset
// types; should the two ever disagree, a plugin is never loaded as the other kind.
TEST(Asset, PluginsOfAnotherKindThanTheAssetAreNotLoaded)
{
    SfzTempDir dir;
    const std::vector<unsigned char> wav = wav_bytes(dir, 48000, 4800);
    const std::string doc = R"({
        "media": [{"id": "clip", "type": "audio", "data": {"uri": "clip.wav"}},
                  {"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz"}}],
        "audio": {"channels": [{"id": "c0", "plugins": [{"name": "playbuf", "id": "clip"}]},
                               {"id": "c1", "plugins": [{"name": "sfizz", "id": "kit"}]}]}})";
    track_fixture f(doc);
    // The handler's types are swapped after the graph was built from the model's types.
    f.assets.assets[tq_asset_handler_find_asset(&f.assets, "clip")].type = TQ_TIMELINE_MEDIA_TYPE_SFZ;
    f.assets.assets[tq_asset_handler_find_asset(&f.assets, "kit")].type = TQ_TIMELINE_MEDIA_TYPE_AUDIO;
    tq_audio_plugin *player = f.plugin(0);
    tq_audio_plugin *sampler = f.plugin(1);
    log_capture log(TQ_LOG_LEVEL_DEBUG);
    EXPECT_EQ(f.deliver("clip", SINE), 0);
    EXPECT_EQ(f.deliver("kit", wav), 0);
    // Neither plugin is replaced, and the sampler gets no synthesizer from the wav bytes.
    EXPECT_EQ(f.plugin(0), player);
    EXPECT_EQ(f.plugin(1), sampler);
    EXPECT_EQ(tq_audio_sfizz_get_synth(f.sampler(1)), nullptr);
    EXPECT_TRUE(log.contains("is not a sfizz plugin"));
    EXPECT_TRUE(log.contains("is not a playbuf plugin"));
    // Neither channel has a loaded source, so the left output is silent.
    EXPECT_EQ(f.render_peak(2), 0.0f);
}

} // namespace

namespace {

// A streamed asset whose uri names a FIFO used to block the delivery in the decoder's open
// for as long as nobody wrote to it, holding the graph's delivery lock; it is refused now,
// and a later delivery of a real file still loads.
TEST(Asset, DiskStreamingRefusesAFifoWithoutBlocking)
{
    SfzTempDir dir;
    // A FIFO at the path the loader will open; a plain open for reading would wait for a writer.
    ASSERT_EQ(mkfifo(dir.file("a.wav").c_str(), 0600), 0);
    track_fixture f(audio_doc("[]"));
    f.track.disk_streaming = true;
    f.track.base = dir.path;
    log_capture log;
    // The delivery returns invalid-IO without blocking, logs the reason, and leaves the player
    // unloaded.
    EXPECT_EQ(f.deliver("m1", nullptr, 0), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_TRUE(log.contains("is not a regular file"));
    EXPECT_EQ(f.player(0)->plugin.ops.render, nullptr);

    // A real WAV replaces the FIFO at the same path, and the same player must then load it.
    ASSERT_EQ(unlink(dir.file("a.wav").c_str()), 0);
    ASSERT_TRUE(sfz_write_audio(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 800,
                                [](long, int) { return 0.25f; }));
    EXPECT_EQ(f.deliver("m1", nullptr, 0), 0);
    EXPECT_NE(f.player(0)->plugin.ops.render, nullptr);
}

} // namespace
