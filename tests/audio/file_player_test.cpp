/*
 * Exercises the file player end to end: each test writes a generated audio file into a temporary
 * directory, loads it by path or from memory, sends note events, seeks or parameter changes, then
 * renders blocks and checks the output frame by frame. Player owns one player for a test's scope
 * and wraps the load, note, parameter and render calls. Render buffers are prefilled with
 * UNTOUCHED, so a frame the player never wrote differs from one it wrote as silence.
 * first_ramp_mismatch maps each output frame to the file frame expected there, or -1 for silence,
 * and returns the first frame that disagrees.
 */
#include "audio/file_player.h"

#include <gtest/gtest.h>
#include <samplerate.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_fixture_util.h"
#include "audio/channel.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

// Sentinel written into every render buffer before a block; a frame still holding it was not
// written by the player, while 0.0f means the player wrote silence.
constexpr float UNTOUCHED = 7.0f;

using test_support::log_capture;

// Owns one playbuf: initialised in the constructor, its plugin deinitialised in the destructor;
// copying is deleted so the deinit runs exactly once per player.
struct Player {
    tq_audio_playbuf p;
    Player() { EXPECT_EQ(tq_audio_playbuf_init(&p), 0); }
    ~Player() { tq_audio_plugin_deinit(&p.plugin); }
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    int load_path(const std::string &path, int quality = 0, double loop_start = 0, double loop_end = 0)
    {
        // The path form passes a size of 0 to the same load call; load_bytes passes the buffer's
        // size instead. Loop bounds are in seconds, as the loop tests show (1.0 s at 8000 Hz
        // becomes frame 8000).
        return tq_audio_playbuf_load(&p, path.c_str(), 0, quality, loop_start, loop_end);
    }
    int load_bytes(const std::vector<char> &bytes, int quality = 0, double loop_start = 0, double loop_end = 0)
    {
        return tq_audio_playbuf_load(&p, bytes.data(), (uint32_t)bytes.size(), quality, loop_start, loop_end);
    }
    // Note 60, velocity 100, channel 0; delay counts output frames of silence before the file
    // starts (a delay of 100 leaves frames 0..99 silent).
    void note_on(uint32_t delay) { tq_audio_unit_send_note_on(&p.plugin.unit, delay, 0, 60, 100); }
    void note_off() { tq_audio_unit_send_note_off(&p.plugin.unit, 0, 0, 60, 0); }
    // Parameter 0 is "loop", as the Parameters test confirms.
    void set_loop(bool on) { ASSERT_EQ(tq_timeline_component_set_param_bool(&p.plugin.unit.component, 0, on), 0); }
    int64_t loop_count()
    {
        // Starts at -1 so a failed read of parameter 1 ("loop_count") shows up as an impossible
        // count.
        int64_t v = -1;
        EXPECT_GE(tq_timeline_component_get_param_int(&p.plugin.unit.component, 1, &v), 0);
        return v;
    }

    // One block; buffers start out holding UNTOUCHED.
    std::vector<std::vector<float>> render(uint32_t frames, double rate, uint32_t channels = 2)
    {
        std::vector<std::vector<float>> out(channels, std::vector<float>(frames, UNTOUCHED));
        std::vector<float *> ptrs;
        for (auto &c : out)
            ptrs.push_back(c.data());
        // Every channel pointer is handed over at once; the player writes all channels of the
        // block or, when stopped or unloaded, none.
        EXPECT_EQ(tq_audio_unit_render(&p.plugin.unit, frames, channels, ptrs.data(), rate), 0);
        return out;
    }

    // total frames in blocks of `block`, concatenated per channel.
    std::vector<std::vector<float>> render_long(long total, uint32_t block, double rate, uint32_t channels = 2)
    {
        std::vector<std::vector<float>> out(channels);
        // The last block may be shorter: 33000 frames in blocks of 512 are 64 full blocks and one
        // of 232.
        for (long done = 0; done < total; done += block) {
            const uint32_t n = (uint32_t)std::min<long>(block, total - done);
            auto b = render(n, rate, channels);
            for (uint32_t k = 0; k < channels; ++k)
                out[k].insert(out[k].end(), b[k].begin(), b[k].end());
        }
        return out;
    }
};

// Where the first frame whose decoded ramp position differs from `expect(i)` lies; -1 if none.
template <typename F>
long first_ramp_mismatch(const std::vector<float> &ch, int channel, long from, long to, F expect)
{
    for (long i = from; i < to; ++i) {
        const long want = expect(i);
        const float v = ch[(size_t)i];
        // A negative expectation demands exact 0.0f, so a frame left at UNTOUCHED also counts as a
        // mismatch.
        if (want < 0 ? v != 0.0f : v != ramp_value(want, channel))
            return i;
    }
    return -1;
}

class FilePlayerTest : public ::testing::Test {
protected:
    // A fresh temporary directory per test, so files of the same name never collide between tests.
    AudioTempDir dir;
    std::string ramp(const char *name, int channels, int rate, long frames)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(audio_write_ramp(path, channels, rate, frames));
        return path;
    }
};

// Each bad source is tried after a good load, so a failed load must also drop the decoder the
// earlier load left behind.
TEST_F(FilePlayerTest, LoadFailuresReportAndLeaveThePlayerSilent)
{
    const std::string good = ramp("good.wav", 2, 44100, 4000);
    std::vector<char> truncated = audio_read_bytes(good);
    // 30 bytes keep only the start of a valid header.
    truncated.resize(30);
    const std::vector<char> garbage(3000, 'x');
    struct Case {
        const char *what;
        const char *source;
        std::vector<char> bytes;
    };
    const std::string missing = dir.file("missing.wav");
    const Case cases[] = {
        {"garbage", nullptr, garbage},
        {"truncated header", nullptr, truncated},
        {"missing path", missing.c_str(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Player pl;
        ASSERT_EQ(pl.load_path(good), 0); // a failed reload must also leave it silent
        log_capture log;
        const int rc = c.source ? pl.load_path(c.source) : pl.load_bytes(c.bytes);
        EXPECT_EQ(rc, TQ_TIMELINE_ERR_GENERIC);
        EXPECT_TRUE(log.contains("Error opening audio file."));
        pl.note_on(0);
        // A note on with no decoder does not start playback.
        EXPECT_EQ(pl.p.playing, 0);
        auto out = pl.render(256, 44100.0);
        EXPECT_EQ(out[0][0], UNTOUCHED);
        EXPECT_EQ(out[1][255], UNTOUCHED);
        EXPECT_EQ(pl.p.decoder, nullptr);
    }
}

TEST_F(FilePlayerTest, Mp3MustReachFrame2257AndFirstPlayStartsAtFrameZero)
{
    // The short file has 1000 frames and is refused for having too few; the long one has 44100.
    const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const std::string shortf = dir.file("short.mp3"), longf = dir.file("long.mp3");
    ASSERT_TRUE(audio_write_file(shortf, mp3, 1, 44100, 1000, [](long i, int) { return sine_value(i, 440, 44100); }));
    ASSERT_TRUE(audio_write_file(longf, mp3, 2, 44100, 44100, [](long i, int) { return sine_value(i, 440, 44100); }));
    {
        Player pl;
        log_capture log;
        EXPECT_EQ(pl.load_path(shortf), TQ_TIMELINE_ERR_GENERIC);
        EXPECT_TRUE(log.contains("Not enough frames in input file."));
    }
    Player pl;
    ASSERT_EQ(pl.load_path(longf), 0);
    // Position 0 after load: nothing read during loading is left counted against playback.
    EXPECT_EQ(tq_decoder_get_position(pl.p.decoder), 0u);
    pl.note_on(0);
    auto out = pl.render(4096, 44100.0);
    float peak = 0.0f;
    for (float v : out[0])
        peak = std::max(peak, std::fabs(v));
    // The sine peaks near 1, so 0.3 shows the first 4096 frames are audible, not a silent run-in.
    EXPECT_GT(peak, 0.3f);
    EXPECT_EQ(tq_decoder_get_position(pl.p.decoder), 4096u);
}

TEST_F(FilePlayerTest, Parameters)
{
    Player pl;
    tq_timeline_component *c = &pl.p.plugin.unit.component;
    // Exactly two parameters; index 2 is reported as not found both for info and for setting.
    EXPECT_EQ(tq_timeline_component_get_num_params(c), 2);
    EXPECT_STREQ(tq_timeline_component_get_param_name(c, 0), "loop");
    EXPECT_STREQ(tq_timeline_component_get_param_name(c, 1), "loop_count");
    EXPECT_EQ(tq_timeline_component_get_param_type(c, 0), (int)TQ_TIMELINE_PARAM_TYPE_BOOL);
    EXPECT_EQ(tq_timeline_component_get_param_type(c, 1), (int)TQ_TIMELINE_PARAM_TYPE_INT);
    tq_timeline_param_info info{};
    ASSERT_EQ(tq_timeline_component_get_param_info(c, 0, &info), 0);
    EXPECT_EQ(info.value.b.def, 1);
    ASSERT_EQ(tq_timeline_component_get_param_info(c, 1, &info), 0);
    EXPECT_EQ(info.value.i.max, INT64_MAX);
    EXPECT_EQ(tq_timeline_component_get_param_info(c, 2, &info), TQ_TIMELINE_ERR_NOT_FOUND);

    bool loop = true;
    ASSERT_EQ(tq_timeline_component_get_param_bool(c, 0, &loop), 0);
    // The descriptor's default for loop is true, yet the flag reads false until set.
    EXPECT_FALSE(loop); // the descriptor says true, the flag starts off
    ASSERT_EQ(tq_timeline_component_set_param_bool(c, 0, true), 0);
    ASSERT_EQ(tq_timeline_component_get_param_bool(c, 0, &loop), 0);
    EXPECT_TRUE(loop);
    // loop_count is read-only: setting it is refused and leaves the value at 0.
    EXPECT_EQ(tq_timeline_component_set_param_int(c, 1, 3), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(pl.loop_count(), 0);
    EXPECT_EQ(tq_timeline_component_set_param_int(c, 2, 1), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST_F(FilePlayerTest, ResampleQualitySelectsTheConverter)
{
    const std::string path = ramp("q.wav", 2, 44100, 2000);
    const struct {
        int quality;
        const char *name;
    } cases[] = {{0, "Best Sinc Interpolator"},
                 {1, "Medium Sinc Interpolator"},
                 {2, "Fastest Sinc Interpolator"},
                 {3, "Best Sinc Interpolator"},
                 {-1, "Best Sinc Interpolator"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        Player pl;
        ASSERT_EQ(pl.load_path(path, c.quality), 0);
        EXPECT_STREQ(src_get_name(pl.p.converter), c.name);
    }
}

TEST_F(FilePlayerTest, StartDelayThenFileAndSecondNoteOnIgnored)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("r.wav", 2, 44100, 20000)), 0);
    // Loaded but no note on yet: the block is left untouched.
    auto idle = pl.render(64, 44100.0);
    EXPECT_EQ(idle[0][0], UNTOUCHED); // loaded but stopped
    pl.note_on(100);
    auto a = pl.render(512, 44100.0);
    pl.note_on(30); // already playing
    auto b = pl.render(512, 44100.0);
    for (int k = 0; k < 2; ++k) {
        // With delay 100, frames 0..99 are silent and frame i plays file frame i - 100; the next
        // block continues at file frame 412 (512 - 100), showing the second note on changed
        // nothing.
        EXPECT_EQ(first_ramp_mismatch(a[k], k, 0, 512, [](long i) { return i < 100 ? -1 : i - 100; }), -1);
        EXPECT_EQ(first_ramp_mismatch(b[k], k, 0, 512, [](long i) { return i + 412; }), -1);
    }
}

TEST_F(FilePlayerTest, NoteOffAndResetRewindToTheStart)
{
    const std::string path = ramp("r.wav", 2, 44100, 20000);
    for (bool use_reset : {false, true}) {
        SCOPED_TRACE(use_reset ? "reset" : "note off");
        Player pl;
        ASSERT_EQ(pl.load_path(path), 0);
        pl.note_on(0);
        pl.render(512, 44100.0);
        pl.render(512, 44100.0);
        if (use_reset)
            tq_audio_unit_reset(&pl.p.plugin.unit);
        else
            pl.note_off();
        // Once stopped, the player leaves the block untouched rather than writing zeros.
        EXPECT_EQ(pl.render(128, 44100.0)[0][0], UNTOUCHED);
        pl.note_on(0);
        auto out = pl.render(512, 44100.0);
        // The restart begins at file frame 0, not where the earlier 1024 frames left off.
        EXPECT_EQ(first_ramp_mismatch(out[1], 1, 0, 512, [](long i) { return i; }), -1);
    }
}

// Through the converter a restart plays exactly what the first start played: the rewind
// leaves nothing of the old position in the converter, after a stop, a reset or a seek.
TEST_F(FilePlayerTest, ResampledRestartsRepeatTheFirstPlay)
{
    const std::string path = ramp("r.wav", 2, 44100, 20000);
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        Player pl;
        // Quality 2 with output at 48000 Hz against a 44100 Hz file forces the converter on.
        ASSERT_EQ(pl.load_path(path, 2), 0);
        pl.note_on(0);
        const auto first = pl.render(512, 48000.0);
        pl.render(512, 48000.0);
        if (how == 0)
            pl.note_off();
        else if (how == 1)
            tq_audio_unit_reset(&pl.p.plugin.unit);
        else
            tq_audio_playbuf_seek(&pl.p, 0, 0, 0);
        // A seek to 0 keeps the player playing, so only the stop and reset cases need a new note
        // on.
        if (how < 2)
            pl.note_on(0);
        const auto again = pl.render(512, 48000.0);
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(again[k][(size_t)i], first[k][(size_t)i]) << "channel " << k << ", frame " << i;
    }
}

TEST_F(FilePlayerTest, SeekInsideABlock)
{
    const std::string path = ramp("r.wav", 2, 44100, 20000);
    for (int offset : {100, 0, 511}) {
        SCOPED_TRACE(offset);
        Player pl;
        ASSERT_EQ(pl.load_path(path), 0);
        pl.note_on(0);
        pl.render(512, 44100.0);
        // Seek to file frame 5000 taking effect at frame `offset` of the next block; frames before
        // it continue the old position (512 + i).
        tq_audio_playbuf_seek(&pl.p, 5000, offset, 0);
        auto out = pl.render(512, 44100.0);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(first_ramp_mismatch(out[k], k, 0, 512,
                                          [&](long i) { return i < offset ? 512 + i : 5000 + (i - offset); }),
                      -1);
        // -1 means the pending seek offset was consumed within that block.
        EXPECT_EQ(pl.p.seek_offset, -1);
    }
}

TEST_F(FilePlayerTest, SeeksWhileStoppedAndOutsideTheFile)
{
    const std::string path = ramp("r.wav", 2, 44100, 4000);
    const struct {
        int target;
        long first_frame; // -1: silence after the offset
    } cases[] = {{3000, 3000}, {-50, 0}, {90000, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        Player pl;
        ASSERT_EQ(pl.load_path(path), 0);
        pl.note_on(0);
        pl.render(256, 44100.0);
        pl.note_off(); // stopped: nothing of the old position may sound before the offset
        // The seek also starts playback: after frame 100 the file plays from the target though the
        // player was stopped.
        tq_audio_playbuf_seek(&pl.p, c.target, 100, 0);
        auto out = pl.render(512, 44100.0);
        EXPECT_EQ(
            first_ramp_mismatch(out[0], 0, 0, 512,
                                [&](long i) { return i < 100 || c.first_frame < 0 ? -1 : c.first_frame + i - 100; }),
            -1);
    }
}

TEST_F(FilePlayerTest, HugeStartDelayIsSilenceNotACrash)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("r.wav", 2, 44100, 4000)), 0);
    pl.note_on(UINT32_MAX);
    auto out = pl.render(512, 44100.0);
    EXPECT_EQ(first_ramp_mismatch(out[0], 0, 0, 512, [](long) { return -1L; }), -1);
    // After one 512-frame block the stored delay is INT32_MAX - 512, so the count went down from
    // INT32_MAX rather than from the unsigned value given.
    EXPECT_EQ(pl.p.start_delay, INT32_MAX - 512);
}

// 10 s at 8000 Hz; loop 1.0 .. 3.0 s wraps from frame 24000 to 8000 (inside a 512-frame block)
// and mixes in one second of the audio after frame 24000, faded out.
TEST_F(FilePlayerTest, LoopWrapsWithCrossfadeAtTheWrapPoint)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("loop.wav", 2, 8000, 80000), 0, 1.0, 3.0), 0);
    EXPECT_EQ(pl.p.loop_start, 8000);
    EXPECT_EQ(pl.p.loop_end, 24000);
    EXPECT_EQ(pl.p.crossfade_length, 8000);
    // The wrap's crossfade audio is read from the file during load; the decoder is back at frame 0
    // afterwards.
    EXPECT_EQ(tq_decoder_get_position(pl.p.decoder), 0u); // the crossfade read rewound it
    pl.set_loop(true);
    pl.note_on(0);
    // 24000 frames up to the wrap plus 9000 after it, so the fade's full 8000 frames and 1000
    // frames past it are checked.
    auto out = pl.render_long(24000 + 9000, 512, 8000.0);
    EXPECT_EQ(pl.loop_count(), 1);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(first_ramp_mismatch(out[k], k, 0, 24000, [](long i) { return i; }), -1);
        long bad = -1;
        for (long j = 0; j < 9000 && bad < 0; ++j) {
            // Fade after j frames past the wrap: j = 0 gives 7999/8000, j = 3999 gives 0.5, and
            // from j = 8000 on the tail adds nothing.
            const double fade = j < 8000 ? 1.0 - (double)(j + 1) / 8000.0 : 0.0;
            // The fade is cast to float so the expected value is computed with the same precision
            // as the player's mix.
            const double want = (double)ramp_value(8000 + j, k) + (double)ramp_value(24000 + j, k) * (float)fade;
            if (std::fabs(out[k][(size_t)(24000 + j)] - want) > 1e-6)
                bad = j;
        }
        EXPECT_EQ(bad, -1);
    }
}

// A seek with a start delay longer than the block: the crossfade starts with the audio after
// the delay, not during the silence.
TEST_F(FilePlayerTest, CrossfadeAfterASeekWaitsForTheStartDelay)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("loop.wav", 1, 8000, 80000), 0, 1.0, 3.0), 0);
    ASSERT_EQ(pl.p.crossfade_length, 8000);
    pl.note_on(0);
    pl.render(512, 8000.0);
    // Seek to frame 40000 with a delay of 600 frames: all of the next block and 88 frames of the
    // one after stay silent (600 - 512 = 88).
    tq_audio_playbuf_seek(&pl.p, 40000, 0, 600);
    auto silent = pl.render(512, 8000.0);
    EXPECT_EQ(first_ramp_mismatch(silent[0], 0, 0, 512, [](long) { return -1L; }), -1);
    auto out = pl.render(512, 8000.0);
    EXPECT_EQ(first_ramp_mismatch(out[0], 0, 0, 88, [](long) { return -1L; }), -1);
    for (long j = 0; j < 512 - 88; ++j) {
        const float fade = (float)(1.0 - (double)(j + 1) / 8000.0);
        // The faded tail mixed in after the seek is the same one the loop wrap uses, file frames
        // from 24000 on.
        const float want = ramp_value(40000 + j, 0) + ramp_value(24000 + j, 0) * fade;
        ASSERT_NEAR(out[0][(size_t)(88 + j)], want, 1e-6) << j;
    }
}

TEST_F(FilePlayerTest, CrossfadeLengthFollowsTheLoopEnd)
{
    const std::string path = ramp("r.wav", 1, 8000, 80000);
    const struct {
        double loop_end;
        int32_t length;
    } cases[] = {{3.0, 8000}, {9.5, 4000}, {10.0, 0}, {12.0, 0}, {0.0, 0}, {-2.0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loop_end);
        Player pl;
        ASSERT_EQ(pl.load_path(path, 0, 1.0, c.loop_end), 0);
        EXPECT_EQ(pl.p.crossfade_length, c.length);
    }
}

TEST_F(FilePlayerTest, LoopEndPastTheFileWrapsWithoutAGapAndFlagOffPlaysOut)
{
    const std::string path = ramp("r.wav", 2, 8000, 10000);
    for (bool loop : {true, false}) {
        SCOPED_TRACE(loop);
        Player pl;
        ASSERT_EQ(pl.load_path(path, 0, 0.5, 5.0), 0); // loop end 40000 lies past frame 10000
        pl.set_loop(loop);
        pl.note_on(0);
        auto out = pl.render_long(14000, 700, 8000.0);
        EXPECT_EQ(first_ramp_mismatch(out[0], 0, 0, 14000,
                                      [&](long i) { return i < 10000 ? i : (loop ? 4000 + (i - 10000) : -1); }),
                  -1);
        EXPECT_EQ(pl.loop_count(), loop ? 1 : 0);
    }
}

TEST_F(FilePlayerTest, LoopShorterThanABlockWrapsAsOftenAsNeeded)
{
    Player pl;
    // Loop 800 .. 1200 on a 1200-frame file: no crossfade, 400-frame loop, 1024-frame blocks.
    ASSERT_EQ(pl.load_path(ramp("r.wav", 1, 8000, 1200), 0, 0.1, 0.15), 0);
    pl.set_loop(true);
    pl.note_on(0);
    auto out = pl.render_long(4096, 1024, 8000.0, 1);
    // Each 1024-frame block holds two or three wraps of the 400-frame loop; frame i past 1200
    // plays 800 + (i - 1200) % 400.
    EXPECT_EQ(first_ramp_mismatch(out[0], 0, 0, 4096, [](long i) { return i < 1200 ? i : 800 + (i - 1200) % 400; }),
              -1);
    // Wraps happen at output frames 1200, 1600, ..., 4000: (4096 - 1200) / 400 = 7, plus the
    // first, gives 8.
    EXPECT_EQ(pl.loop_count(), (4096 - 1200) / 400 + 1);
}

TEST_F(FilePlayerTest, ResamplingKeepsPitchAndScalesLength)
{
    const std::string path = dir.file("sine.wav");
    ASSERT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 44100,
                                 [](long i, int) { return sine_value(i, 1000.0, 44100); }));
    for (int quality : {0, 1, 2}) {
        SCOPED_TRACE(quality);
        Player pl;
        ASSERT_EQ(pl.load_path(path, quality), 0);
        pl.note_on(0);
        auto out = pl.render_long(60000, 512, 48000.0);
        // Pitch by rising zero crossings over 0.8 s of the steady part.
        int crossings = 0;
        // Skips the first 4800 output frames (0.1 s at 48000 Hz), then counts over 38400 frames,
        // which are 0.8 s.
        for (size_t i = 4800; i < 4800 + 38400; ++i)
            if (out[0][i - 1] < 0.0f && out[0][i] >= 0.0f)
                ++crossings;
        // 800 rising crossings in 0.8 s give 1000 Hz; a converter ratio error would shift the
        // pitch.
        EXPECT_NEAR(crossings / 0.8, 1000.0, 2.5);
        long last = -1;
        for (size_t i = 0; i < out[0].size(); ++i)
            if (std::fabs(out[0][i]) > 1e-3f)
                last = (long)i;
        // One second of file at 44100 Hz should last about 48000 output frames at 48000 Hz; the
        // tolerance covers the converter's delay.
        EXPECT_NEAR(last, 48000, 40);
        // Well past the end the player writes silence, not UNTOUCHED.
        EXPECT_EQ(out[0][59999], 0.0f);
    }
}

TEST_F(FilePlayerTest, FormatsPlayAlikeFromMemoryAndPath)
{
    const struct {
        const char *name;
        int format;
        double max_error;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1e-4},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1e-4},
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(audio_write_file(path, c.format, 2, 44100, 8192,
                                     [](long i, int k) { return sine_value(i, k ? 500.0 : 1000.0, 44100); }));
        Player from_path, from_memory;
        ASSERT_EQ(from_path.load_path(path), 0);
        const std::vector<char> bytes = audio_read_bytes(path);
        ASSERT_EQ(from_memory.load_bytes(bytes), 0);
        EXPECT_EQ(from_path.p.file_frames, 8192);
        EXPECT_EQ(from_memory.p.file_frames, 8192);
        from_path.note_on(0);
        from_memory.note_on(0);
        for (int block = 0; block < 4; ++block) {
            auto a = from_path.render(2048, 44100.0);
            auto b = from_memory.render(2048, 44100.0);
            // Path and memory loads must produce bit-identical blocks, not just blocks within the
            // tolerance.
            EXPECT_EQ(a, b);
            double worst = 0.0;
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < 2048; ++i)
                    worst = std::max(worst, std::fabs((double)a[k][(size_t)i] -
                                                      sine_value(block * 2048 + i, k ? 500.0 : 1000.0, 44100)));
            EXPECT_LT(worst, c.max_error);
        }
    }
}

TEST_F(FilePlayerTest, ChannelCountsOfFileAndRender)
{
    const struct {
        int file_channels;
        uint32_t render_channels;
    } cases[] = {{1, 2}, {2, 2}, {4, 2}, {2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file_channels);
        Player pl;
        ASSERT_EQ(pl.load_path(ramp("c.wav", c.file_channels, 44100, 6000)), 0);
        pl.note_on(0);
        auto out = pl.render_long(2048, 512, 44100.0, c.render_channels);
        for (uint32_t k = 0; k < c.render_channels; ++k) {
            // Render channel k takes file channel k, or the file's last channel when the file has
            // fewer: a mono file feeds both outputs, a stereo file to one output gives channel 0,
            // and channels 2 and 3 of a 4-channel file are dropped.
            const int src = (int)k < c.file_channels ? (int)k : c.file_channels - 1;
            EXPECT_EQ(first_ramp_mismatch(out[k], src, 0, 2048, [](long i) { return i; }), -1) << "channel " << k;
        }
    }
}

TEST_F(FilePlayerTest, LargeBlocksPlay)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("r.wav", 2, 44100, 60000)), 0);
    pl.note_on(0);
    auto a = pl.render(8192, 44100.0);
    EXPECT_EQ(first_ramp_mismatch(a[1], 1, 0, 8192, [](long i) { return i; }), -1);
    // Beyond the buffers: nothing until the block size grows them.
    EXPECT_EQ(pl.render(16384, 44100.0)[0][0], UNTOUCHED);
    ASSERT_EQ(tq_audio_unit_set_block_size(&pl.p.plugin.unit, 16384), 0);
    auto b = pl.render(16384, 44100.0);
    EXPECT_EQ(first_ramp_mismatch(b[0], 0, 0, 16384, [](long i) { return 8192 + i; }), -1);
    // The same through the converter, whose buffered input pointed into the old buffer.
    auto c = pl.render(16384, 48000.0);
    // Frame 16000 lies far enough into the block that the converter's start-up delay cannot
    // explain an untouched value there.
    EXPECT_NE(c[0][16000], UNTOUCHED);
}

TEST_F(FilePlayerTest, ResampledSeekLandsInTheSameBlock)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("r.wav", 1, 44100, 40000)), 0);
    pl.note_on(0);
    pl.render(512, 48000.0);
    tq_audio_playbuf_seek(&pl.p, 30000, 0, 0);
    auto out = pl.render(512, 48000.0);
    // Around frame 256 of the output the file stands near 30000 + 256 * 44.1 / 48, not at
    // the old position.
    const long pos = ramp_frame(out[0][256]);
    EXPECT_NEAR(pos, 30000 + 235, 20);
}

TEST_F(FilePlayerTest, ReloadReplacesTheFile)
{
    Player pl;
    ASSERT_EQ(pl.load_path(ramp("a.wav", 2, 44100, 5000), 0, 0.01, 0.05), 0);
    pl.set_loop(true);
    pl.note_on(0);
    pl.render(4096, 44100.0);
    // The reload happens mid-playback with loop on and a loop set; it must stop playback and clear
    // the crossfade and loop count.
    ASSERT_EQ(pl.load_bytes(audio_read_bytes(ramp("b.wav", 1, 44100, 3000))), 0);
    EXPECT_EQ(pl.p.playing, 0);
    EXPECT_EQ(pl.p.crossfade_length, 0);
    EXPECT_EQ(pl.loop_count(), 0);
    pl.note_on(0);
    auto out = pl.render(4000, 44100.0);
    // The new file is mono, so render channel 1 carries file channel 0; after its 3000 frames it
    // plays silence.
    EXPECT_EQ(first_ramp_mismatch(out[1], 0, 0, 4000, [](long i) { return i < 3000 ? i : -1; }), -1);
}

TEST_F(FilePlayerTest, PlaysOnAChannelWithItsGain)
{
    tq_audio_channel ch;
    ASSERT_EQ(tq_audio_channel_init(&ch, 512, 44100.0), 0);
    // Allocated with calloc because the channel's deinit frees the player through the plugin's
    // deinit slot.
    auto *p = (tq_audio_playbuf *)calloc(1, sizeof(tq_audio_playbuf));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(tq_audio_playbuf_init(p), 0);
    p->gain = 0.5f;
    ASSERT_EQ(tq_audio_channel_append_plugin(&ch, &p->plugin), 0);
    const std::string path = ramp("r.wav", 2, 44100, 4000);
    tq_audio_channel_send_note_on(&ch, 0, 0, 60, 100); // not loaded yet: ignored
    ASSERT_EQ(tq_audio_playbuf_load(p, path.c_str(), 0, 0, 0, 0), 0);
    EXPECT_STREQ(p->plugin.unit.name, "playbuf");
    EXPECT_EQ(p->plugin.ops.num_outputs(), 2);
    EXPECT_EQ(p->plugin.ops.num_inputs(), 0);
    EXPECT_EQ(p->playing, 0);
    tq_audio_channel_send_note_on(&ch, 10, 0, 60, 100);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 512; ++i)
            ch.buffers[k][i] = 0.25f; // a source replaces what the channel held
    ASSERT_EQ(tq_audio_unit_render(&ch.unit, 512, 2, ch.buffers, 44100.0), 0);
    // Frame 9 is still in the 10-frame delay: the player wrote 0 over the 0.25 prefill.
    EXPECT_EQ(ch.buffers[0][9], 0.0f);
    EXPECT_FLOAT_EQ(ch.buffers[0][10], 0.5f * ramp_value(0, 0));
    // Frame 511 is 501 frames past the start at frame 10, scaled by the 0.5 gain.
    EXPECT_FLOAT_EQ(ch.buffers[1][511], 0.5f * ramp_value(501, 1));
    tq_audio_channel_deinit(&ch); // frees the player through its deinit slot
}

// A path that names no regular file is refused at once: a FIFO would block the delivery in
// the open (holding the graph's delivery lock), a device or directory never ends or fails late.
TEST_F(FilePlayerTest, PathsThatAreNoRegularFileAreRefusedWithoutWaiting)
{
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {fifo, dir.path, "/dev/zero"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        Player pl;
        // A good load first, so the refusal must also drop the decoder it left.
        ASSERT_EQ(pl.load_path(ramp("good.wav", 1, 44100, 400)), 0);
        log_capture log;
        // These are refused with INVALID_IO, unlike the GENERIC error for unreadable contents.
        EXPECT_EQ(pl.load_path(path), TQ_TIMELINE_ERR_INVALID_IO);
        EXPECT_TRUE(log.contains("Error opening audio file. " + path + " is not a regular file"));
        EXPECT_EQ(pl.p.decoder, nullptr);
        pl.note_on(0);
        EXPECT_EQ(pl.render(64, 44100.0)[0][0], UNTOUCHED);
    }
}

// NaN and infinities in a float file play as silence, from memory and from a path alike,
// and the finite samples around them are untouched.
TEST_F(FilePlayerTest, NonFiniteSamplesPlayAsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string path = dir.file("hostile.wav");
    auto signal = [&](long i, int c) {
        switch (i % 4) {
        // Frames with i % 4 of 1 and 2 carry NaN or infinities on both channels; the others carry
        // the ramp.
        case 1: return c == 0 ? nan : -inf;
        case 2: return inf;
        default: return ramp_value(i, c);
        }
    };
    ASSERT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 2000, signal));
    for (bool from_path : {true, false}) {
        SCOPED_TRACE(from_path ? "path" : "memory");
        Player pl;
        ASSERT_EQ(from_path ? pl.load_path(path) : pl.load_bytes(audio_read_bytes(path)), 0);
        pl.note_on(0);
        auto out = pl.render_long(2000, 512, 44100.0);
        for (int c = 0; c < 2; ++c)
            for (long i = 0; i < 2000; ++i) {
                const float want = (i % 4 == 1 || i % 4 == 2) ? 0.0f : ramp_value(i, c);
                ASSERT_EQ(out[(size_t)c][(size_t)i], want) << "channel " << c << " frame " << i;
            }
    }
}

// The converter's cost grows with the file's rate and channel count: a 10 MHz file took
// several blocks' time per block. What it cannot convert in real time is refused at load.
TEST_F(FilePlayerTest, FilesTooFastToConvertAreRefused)
{
    struct Case {
        int rate, channels, rc;
    };
    const Case cases[] = {
        {384000, 2, 0},
        {96000, 8, 0},
        {768000, 2, TQ_TIMELINE_ERR_UNSUPPORTED},
        {96000, 16, TQ_TIMELINE_ERR_UNSUPPORTED},
        {10000000, 1, TQ_TIMELINE_ERR_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
        // The same file name is rewritten for each case; each Player loads it fresh.
        const std::string path = dir.file("fast.wav");
        ASSERT_TRUE(audio_write_ramp(path, c.channels, c.rate, 2048));
        Player pl;
        log_capture log;
        EXPECT_EQ(pl.load_path(path), c.rc);
        // The log message appears exactly when the load is refused.
        EXPECT_EQ(log.contains("beyond what the player converts in real time"), c.rc < 0);
        pl.note_on(0);
        const float first = pl.render(256, 48000.0)[0][0];
        if (c.rc < 0)
            EXPECT_EQ(first, UNTOUCHED);
        else
            EXPECT_NE(first, UNTOUCHED);
    }
}

// At equal file and output rates the frames are copied through without the converter: every
// quality plays the file exactly, and the same across a seek and a loop wrap with their
// crossfades (where a converter of each quality would filter differently).
TEST_F(FilePlayerTest, EqualRatesPlayTheFileExactlyAtEveryQuality)
{
    const std::string path = ramp("r.wav", 2, 8000, 40000);
    std::vector<std::vector<float>> first;
    for (int quality : {0, 1, 2}) {
        SCOPED_TRACE(quality);
        Player pl;
        // Loop from 1.0 to 2.0 s, frames 8000 to 16000 at 8000 Hz, same rate as the output.
        ASSERT_EQ(pl.load_path(path, quality, 1.0, 2.0), 0);
        pl.set_loop(true);
        pl.note_on(0);
        auto out = pl.render_long(3000, 512, 8000.0);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(first_ramp_mismatch(out[k], k, 0, 3000, [](long i) { return i; }), -1);
        // Seek to frame 15000 at offset 200 of the next block, so the wrap at 16000 falls 1000
        // frames later, inside the 4000 rendered.
        tq_audio_playbuf_seek(&pl.p, 15000, 200, 0);
        auto more = pl.render_long(4000, 512, 8000.0); // wraps at 16000 back to 8000
        EXPECT_EQ(pl.loop_count(), 1);
        for (int k = 0; k < 2; ++k)
            out[k].insert(out[k].end(), more[k].begin(), more[k].end());
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first);
    }
}

} // namespace
