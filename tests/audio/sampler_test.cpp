/*
 * Drives the sampler through its public calls and the shared fixture, checking audio by measuring
 * frequency, peak and RMS over chosen frame ranges. Each case reloads an SFZ text first, so no
 * voice, queued event or setting carries over from the one before. The checks cover pitch, gain,
 * loops and their interpolation, release modes, choke groups, the sample cache, voice stealing and
 * argument handling. The last test renders a plain per-frame reference voice and requires the
 * block renderer to match it to within 2e-6 at qualities 0 to 2.
 */
#include "audio/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/sampler_fixture_util.h"
#include "audio/sfz_sample.h"

namespace {

// One pitch check: the SFZ text to load, the key to play and the frequency in Hz that key must
// sound.
struct PitchCase {
    const char *sfz;
    int note;
    double hz;
};

// Each case is played at qualities 0, 1, 2, 3 and 10, so every interpolation path must keep the
// pitch within 0.5%. For example, keycenter 69 played at key 81 is an octave up, 880 Hz, and
// tune=700 with key tracking off plays 440·2^(7/12) ≈ 659.3 Hz on any key.
TEST_F(Sampler, PitchFollowsKeycenterTransposeTuneAndGenerators)
{
    sine_wav("a440.wav", 440.0, 44100 * 2);
    const PitchCase cases[] = {
        {"<region> sample=a440.wav pitch_keycenter=69", 81, 880.0},
        {"<region> sample=a440.wav pitch_keycenter=a4", 69, 440.0},
        {"<region> sample=a440.wav pitch_keycenter=69 transpose=-12", 69, 220.0},
        {"<region> sample=a440.wav pitch_keycenter=69 tune=700 pitch_keytrack=0", 20, 440.0 * std::pow(2.0, 7.0 / 12)},
        {"<region> sample=*sine", 69, 440.0},
        {"<region> sample=*saw", 57, 220.0},
        {"<region> sample=*square", 81, 880.0},
        // A generator plays its keycenter's own pitch at the keycenter, so every key sounds
        // its own pitch whatever the keycenter; without key tracking every key plays the
        // keycenter's pitch.
        {"<region> sample=*triangle pitch_keycenter=69", 69, 440.0},
        {"<region> sample=*sine pitch_keycenter=45", 36, 65.4063913},
        {"<region> sample=*sine pitch_keycenter=69", 60, 261.6255653},
        {"<region> sample=*saw pitch_keycenter=45 pitch_keytrack=0", 60, 110.0},
    };
    for (const PitchCase &c : cases) {
        for (int q : {0, 1, 2, 3, 10}) {
            // The load sits inside the quality loop so that each render starts from a fresh
            // instrument with no voice left from the previous quality.
            ASSERT_TRUE(load(c.sfz)) << c.sfz;
            tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, q);
            tq_sampler_note_on(s, 0, c.note, 1.0f);
            const Out o = render(s, kRate / 2);
            // Measurement starts at frame 1000, which leaves out the note's onset.
            const double f = frequency(o.l, 1000, o.l.size());
            EXPECT_NEAR(f, c.hz, c.hz * 0.005) << c.sfz << " quality " << q;
        }
    }
}

// A square is nonzero from its first frame, so the first nonzero output frame marks exactly where
// the voice started.
TEST_F(Sampler, NoteOnDelayStartsAtThatFrame)
{
    ASSERT_TRUE(load("<region> sample=*square"));
    for (int delay : {0, 1, 100, 511}) {
        ASSERT_TRUE(load("<region> sample=*square"));
        tq_sampler_note_on(s, delay, 60, 1.0f);
        const Out o = render(s, kBlock);
        int first = -1;
        for (int i = 0; i < kBlock && first < 0; i++)
            if (o.l[i] != 0.0f)
                first = i;
        EXPECT_EQ(first, delay);
    }
    // A delay past the block carries into the next one.
    ASSERT_TRUE(load("<region> sample=*square"));
    // The delay is kBlock + 10, so the note must stay queued through the whole first block and
    // start 10 frames into the second.
    tq_sampler_note_on(s, kBlock + 10, 60, 1.0f);
    const Out o = render(s, 2 * kBlock);
    EXPECT_EQ(peak(o.l, 0, kBlock + 10), 0.0);
    EXPECT_GT(o.l[kBlock + 10], 0.0f);
}

// The note-off is sent at the start of block 2, which the test takes to be frame off_at =
// 2·kBlock. ampeg_release=0.1 gives a fade of rel = 0.1·kRate frames.
TEST_F(Sampler, ReleaseFadesThenSilence)
{
    ASSERT_TRUE(load("<region> sample=*sine ampeg_release=0.1"));
    const int off_at = 2 * kBlock;
    const Out o = render(s, kRate, [&](int b) {
        if (b == 0)
            tq_sampler_note_on(s, 0, 69, 1.0f);
        if (b == 2)
            tq_sampler_note_off(s, 0, 69, 0.0f);
    });
    const size_t rel = (size_t)(0.1 * kRate);
    EXPECT_GT(peak(o.l, off_at, off_at + 480), 0.4); // still sounding right after the note-off
    // Halfway through a linear release from a unit sine, the peak should be about 0.5.
    EXPECT_NEAR(peak(o.l, off_at + rel / 2, off_at + rel / 2 + 480), 0.5, 0.02); // linear fade
    EXPECT_LT(peak(o.l, off_at + rel - 48, off_at + rel), 0.011);
    // Once the release has run out, the output must be exactly zero and the voice must have been
    // freed.
    EXPECT_EQ(peak(o.l, off_at + rel + 1, o.l.size()), 0.0);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 0);
}

// Velocity 0.5 alone gives 0.25, so gain follows velocity squared. With amp_veltrack=50, half of
// that loss is applied: 1 − 0.5·(1 − 0.25) = 0.625.
TEST_F(Sampler, VelocityAndVolumeGains)
{
    struct Case {
        const char *sfz;
        float velocity;
        float synth_db;
        double expected_ratio; // RMS against velocity 1, region volume 0, synth 0 dB
    } cases[] = {
        {"<region> sample=*sine", 0.5f, 0.0f, 0.25},
        {"<region> sample=*sine amp_veltrack=0", 0.5f, 0.0f, 1.0},
        {"<region> sample=*sine amp_veltrack=50", 0.5f, 0.0f, 0.625},
        {"<region> sample=*sine volume=-6", 1.0f, 0.0f, std::pow(10.0, -6.0 / 20)},
        {"<region> sample=*sine", 1.0f, -12.0f, std::pow(10.0, -12.0 / 20)},
    };
    ASSERT_TRUE(load("<region> sample=*sine"));
    tq_sampler_note_on(s, 0, 69, 1.0f);
    // The reference is a unit sine at velocity 1, whose RMS is 1/√2. That holds only if the
    // fixture's instrument volume adds no gain.
    const double ref = rms(render(s, 9600).l, 0, 9600);
    ASSERT_NEAR(ref, M_SQRT1_2, 0.01);
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.sfz));
        tq_sampler_set_volume(s, c.synth_db);
        tq_sampler_note_on(s, 0, 69, c.velocity);
        EXPECT_NEAR(rms(render(s, 9600).l, 0, 9600) / ref, c.expected_ratio, 0.01) << c.sfz;
    }
}

// The instrument volume scales every kind of voice alike, frame by frame: plain, filtered,
// stereo and narrowed (each channel feeding both sides), with an amplitude LFO.
TEST_F(Sampler, InstrumentVolumeScalesEveryKindOfVoice)
{
    // The stereo file carries different tones on its two channels, 220 Hz on the left and 331 Hz
    // on the right, so narrowing with width=40 must mix them in a way that can be checked.
    const std::string wide = dir.file("wide.wav");
    ASSERT_TRUE(sfz_write_audio(wide, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 44100, [](long i, int c) {
        return (float)(0.5 * sin(2 * M_PI * (c ? 331.0 : 220.0) * (double)i / 44100));
    }));
    const std::string regions[] = {
        "sample=*saw",
        "sample=*saw cutoff=1500 resonance=6",
        "sample=*saw cutoff=800 fileg_depth=2400 fileg_attack=0.05 cutoff2=4000",
        "sample=" + wide,
        "sample=" + wide + " width=40",
        "sample=*sine amplfo_freq=5 amplfo_depth=6",
    };
    // −12 dB is a factor of about 0.251. Every frame of the quieter render must equal the louder
    // one times this factor, on both channels.
    const double gain = std::pow(10.0, -12.0 / 20);
    for (const std::string &region : regions) {
        Out out[2];
        // Render k = 0 is at 0 dB and render k = 1 is at −12 dB. Each reloads the region, so both
        // start from the same state.
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(load("<region> " + region));
            tq_sampler_set_volume(s, k == 0 ? 0.0f : -12.0f);
            tq_sampler_note_on(s, 0, 57, 0.9f);
            out[k] = render(s, 6000);
        }
        double worst = 0.0, level = 0.0;
        for (size_t i = 0; i < out[0].l.size(); i++)
            for (const auto &pair :
                 {std::make_pair(out[0].l[i], out[1].l[i]), std::make_pair(out[0].r[i], out[1].r[i])}) {
                worst = std::max(worst, std::fabs(pair.second - pair.first * gain));
                level = std::max(level, (double)std::fabs(pair.first));
            }
        // Requiring a level above 0.1 keeps the frame-by-frame comparison from passing on silence.
        EXPECT_GT(level, 0.1) << region;
        EXPECT_LT(worst, 1e-5) << region;
    }
}

// A fresh sampler, not the fixture's, exposes the built-in volume of −7.35 dB. 10^(−7.35/20) ≈
// 0.4285 is then the first frame of a full-scale square at velocity 1.
TEST_F(Sampler, DefaultInstrumentVolume)
{
    tq_sampler *fresh = tq_sampler_create();
    EXPECT_FLOAT_EQ(tq_sampler_get_volume(fresh), -7.35f);
    ASSERT_TRUE(tq_sampler_load_string(fresh, "x.sfz", "<region> sample=*square"));
    tq_sampler_note_on(fresh, 0, 60, 1.0f);
    float l[256], r[256];
    float *b[2] = {l, r};
    tq_sampler_render(fresh, b, 2, 256);
    EXPECT_NEAR(l[0], std::pow(10.0, -7.35 / 20), 1e-4);
    tq_sampler_free(fresh);
}

// Regions pan hard left or right so the channel shows which one played.
TEST_F(Sampler, KeyAndVelocityRangesChooseTheRegion)
{
    // Velocity 0.3 falls under hivel=63 and 0.9 reaches lovel=64. Key 60 at full velocity matches
    // no region, so both channels stay silent.
    ASSERT_TRUE(
        load("<group> sample=*sine\n"
             "<region> lokey=0 hikey=b3 pan=-100\n"
             "<region> lokey=c4 hikey=127 hivel=63 pan=100\n"
             "<region> key=72 lovel=64 pan=-100\n"));
    struct Case {
        int note;
        float vel;
        bool left, right;
    } cases[] = {
        {59, 1.0f, true, false}, {60, 1.0f, false, false}, {60, 0.3f, false, true},
        {72, 0.3f, false, true}, {72, 0.9f, true, false},  {0, 0.1f, true, false},
    };
    for (const Case &c : cases) {
        // The same text is reloaded for every case, so a voice from the previous case cannot light
        // up a channel.
        ASSERT_TRUE(
            load("<group> sample=*sine\n"
                 "<region> lokey=0 hikey=b3 pan=-100\n"
                 "<region> lokey=c4 hikey=127 hivel=63 pan=100\n"
                 "<region> key=72 lovel=64 pan=-100\n"));
        tq_sampler_note_on(s, 0, c.note, c.vel);
        const Out o = render(s, 4096);
        EXPECT_EQ(peak(o.l, 0, 4096) > 0.001, c.left) << c.note << " " << c.vel;
        EXPECT_EQ(peak(o.r, 0, 4096) > 0.001, c.right) << c.note << " " << c.vel;
    }
}

// A sine of 100-frame period looped over whole periods must have no step at the wrap.
TEST_F(Sampler, LoopsWrapWithoutDiscontinuity)
{
    // The file loop.wav carries no loop points of its own. The third text loops it through
    // loop_sustain over frames 0 to 1899, 19 whole periods of 100 frames.
    const std::string p = dir.file("loop.wav");
    ASSERT_TRUE(sfz_write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, 2000,
                                [](long i, int) { return (float)(0.5 * sin(2 * M_PI * i / 100.0)); }));
    const std::string smpl = dir.file("smpl.wav");
    {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(smpl.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // The sampler chunk marks a forward loop over frames 300 to 1299, 10 whole periods, so the
        // test also covers loop points read from the file itself.
        SF_INSTRUMENT inst{};
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start = 300;
        inst.loops[0].end = 1300; // one past the last looped frame
        sf_command(f, SFC_SET_INSTRUMENT, &inst, sizeof inst);
        std::vector<float> x(2000);
        for (int i = 0; i < 2000; i++)
            x[i] = (float)(0.5 * sin(2 * M_PI * i / 100.0));
        sf_writef_float(f, x.data(), 2000);
        sf_close(f);
    }
    // Loop 200 to 999 spans 800 frames, which is 8 periods. Every loop here covers whole periods
    // of the 100-frame sine.
    const char *texts[] = {
        "<region> sample=loop.wav loop_mode=loop_continuous loop_start=200 loop_end=999",
        "<region> sample=smpl.wav", // loop points from the file's sampler chunk
        "<region> sample=loop.wav loop_mode=loop_sustain loop_start=0 loop_end=1899",
    };
    for (const char *t : texts) {
        for (int q : {1, 2, 5}) {
            ASSERT_TRUE(load(t));
            tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, q);
            tq_sampler_note_on(s, 0, 60, 1.0f);
            const Out o = render(s, 10000);
            double step = 0;
            for (size_t i = 1; i < o.l.size(); i++)
                step = std::max(step, (double)std::fabs(o.l[i] - o.l[i - 1]));
            // The steepest slope of 0.5·sin over a 100-frame period is 0.5·2π/100 ≈ 0.0314 per
            // source frame. The 1.05 factor leaves room for the interpolation.
            EXPECT_LT(step, 0.5 * 2 * M_PI / 100 * 1.05) << t << " quality " << q;
            EXPECT_GT(peak(o.l, 9000, 10000), 0.45) << t; // still looping long after the sample's end
        }
    }
    // Without a loop the sample ends and the voice frees itself.
    ASSERT_TRUE(load("<region> sample=loop.wav"));
    tq_sampler_note_on(s, 0, 60, 1.0f);
    const Out o = render(s, 4000);
    // With no loop, the 2000-frame sample plays through once at key 60. Output past frame 2001
    // must then be silent.
    EXPECT_EQ(peak(o.l, 2001, 4000), 0.0);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 0);
}

// Interpolation at the wrap must read the loop's start, not whatever follows the loop end
// (silence here, or the buffer's padding when the loop ends at the last frame). A cosine
// starts at its peak, so reading anything else there is a large step.
TEST_F(Sampler, InterpolationAcrossTheWrapReadsTheLoopStart)
{
    // One wrap case: the file's length in frames, the cosine's period in frames, and how many
    // leading frames hold the cosine.
    struct Case {
        const char *sfz;
        long frames;
        double period;
        long periodic_frames; // the cosine, then silence
    } cases[] = {
        {"<region> sample=c.wav loop_mode=loop_continuous", 1000, 100, 1000},
        {"<region> sample=c.wav loop_mode=loop_continuous loop_start=300 loop_end=999", 2000, 100, 1000},
        {"<region> sample=c.wav loop_mode=loop_continuous loop_start=100 loop_end=124", 200, 25, 125},
        {"<region> sample=c.wav loop_mode=loop_continuous loop_start=100 loop_end=100", 200, 1, 101},
    };
    // The cases loop over the whole 1000-frame file (10 periods), over 300 to 999 (7 periods,
    // followed by silence), over 100 to 124 (one 25-frame period), and over the single frame 100.
    // With period 1 the cosine is a constant 0.5, so the allowed step drops to 1e-4.
    for (const Case &c : cases) {
        ASSERT_TRUE(
            sfz_write_audio(dir.file("c.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, c.frames, [&](long i, int) {
                return i < c.periodic_frames ? (float)(0.5 * cos(2 * M_PI * (double)i / c.period)) : 0.0f;
            }));
        for (int q : {0, 1, 2, 3, 10}) {
            ASSERT_TRUE(load(c.sfz));
            tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, q);
            tq_sampler_note_on(s, 0, 60, 1.0f);
            const Out o = render(s, 12000);
            double step = 0;
            // Steps are only counted from frame 2000 on, after every loop here has wrapped at
            // least once.
            for (size_t i = 2000; i < o.l.size(); i++)
                step = std::max(step, (double)std::fabs(o.l[i] - o.l[i - 1]));
            // One output frame moves 0.92 source frames; nearest may move two.
            const double slope = c.period > 1 ? 0.5 * 2 * M_PI / c.period : 0.0;
            // Nearest (q == 0) gets twice the slope as its allowance. The other qualities get the
            // slope plus 5%.
            EXPECT_LE(step, slope * (q == 0 ? 2.0 : 1.05) + 1e-4) << c.sfz << " quality " << q;
            EXPECT_GT(peak(o.l, 11000, 12000), 0.45) << c.sfz << " quality " << q;
        }
        // The cache keys on the path: drop the sample before the file is rewritten.
        ASSERT_TRUE(load("<region> sample=*silence"));
    }
}

TEST_F(Sampler, LoopSustainPlaysOnAfterReleaseAndOneShotIgnoresNoteOff)
{
    const std::string p = dir.file("short.wav");
    ASSERT_TRUE(sfz_write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, 3000, [](long, int) { return 0.5f; }));
    // The one-shot's note-off at frame 10 must be ignored. The 3000-frame sample at a constant 0.5
    // plays to frame 2999 and is silent from frame 3000.
    ASSERT_TRUE(load("<region> sample=short.wav loop_mode=one_shot"));
    const Out a = render(s, 4096, [&](int b) {
        if (b == 0) {
            tq_sampler_note_on(s, 0, 60, 1.0f);
            tq_sampler_note_off(s, 10, 60, 0.0f);
        }
    });
    EXPECT_GT(std::fabs(a.l[2999]), 0.4f);
    EXPECT_EQ(a.l[3000], 0.0f);

    // ampeg_release=1 outlasts the at most 2900 frames left after loop frame 100. The end of the
    // sample, not the envelope, is what must silence the voice here.
    ASSERT_TRUE(load("<region> sample=short.wav loop_mode=loop_sustain loop_start=100 loop_end=199 ampeg_release=1"));
    const Out b = render(s, 8192, [&](int blk) {
        if (blk == 0)
            tq_sampler_note_on(s, 0, 60, 1.0f);
        if (blk == 8) // frame 4096: held loop still sounding; then plays past loop_end to the end
            tq_sampler_note_off(s, 0, 60, 0.0f);
    });
    EXPECT_GT(std::fabs(b.l[4095]), 0.4f);
    EXPECT_GT(std::fabs(b.l[4096 + 100]), 0.3f);
    EXPECT_EQ(peak(b.l, 4096 + 2900 + 100, 8192), 0.0); // at most 2900 frames remain after the loop

    // Released 10 frames past the loop's end, i.e. 10 frames into its second pass: the sample
    // plays on from frame 310, so 1690 frames remain, not the 990 after frame 1010.
    ASSERT_TRUE(sfz_write_audio(dir.file("sus.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, 2000,
                                [](long i, int) { return (float)(0.5 * cos(2 * M_PI * (double)i / 100.0)); }));
    // Loop 300 to 999 is 700 frames. The note-off goes at frame 1010 in absolute terms, given as
    // an offset within block 1.
    ASSERT_TRUE(load("<region> sample=sus.wav loop_mode=loop_sustain loop_start=300 loop_end=999 ampeg_release=10"));
    const Out c = render(s, 4096, [&](int blk) {
        if (blk == 0)
            tq_sampler_note_on(s, 0, 60, 1.0f);
        if (blk == 1)
            tq_sampler_note_off(s, 1010 - kBlock, 60, 0.0f);
    });
    // 1010 + 1690 = 2700, so the sample must still sound up to frame 2690 and be silent from frame
    // 2701.
    EXPECT_GT(peak(c.l, 2100, 2690), 0.45);
    EXPECT_EQ(peak(c.l, 2701, 4096), 0.0);
}

TEST_F(Sampler, ChokeGroupsSilenceTheChokedVoice)
{
    // Key 60 sits on the left, and off_by=7 makes group 7 (key 62) choke it. Keys 62 and 64 both
    // sit on the right.
    ASSERT_TRUE(
        load("<region> key=60 sample=*sine pan=-100 off_by=7\n"
             "<region> key=62 sample=*sine pan=100 group=7\n"
             "<region> key=64 sample=*sine pan=100 group=8\n"));
    const Out o = render(s, 8192, [&](int b) {
        if (b == 0)
            tq_sampler_note_on(s, 0, 60, 1.0f);
        if (b == 4)
            tq_sampler_note_on(s, 0, 64, 1.0f); // another group: no choke
        if (b == 8)
            tq_sampler_note_on(s, 0, 62, 1.0f);
    });
    EXPECT_GT(peak(o.l, 3000, 4096), 0.5);
    // The test allows about 6 ms of fade for the choked voice before the left channel must be
    // exactly zero.
    const size_t fade = (size_t)(0.006 * kRate) + 1;
    EXPECT_EQ(peak(o.l, 4096 + fade, 8192), 0.0);
    EXPECT_GT(peak(o.r, 4096, 8192), 0.5);
}

TEST_F(Sampler, ReleaseTriggerPlaysAtNoteOffWithTheNoteVelocity)
{
    // A trigger=release region sounds only at note-off.
    ASSERT_TRUE(load("<region> key=60 sample=*sine trigger=release amp_veltrack=100"));
    const Out o = render(s, 4096, [&](int b) {
        if (b == 0)
            tq_sampler_note_on(s, 0, 60, 0.5f);
        if (b == 4)
            tq_sampler_note_off(s, 100, 60, 0.0f);
    });
    // The release sample must begin 100 frames into block 4. Its level 0.25 is the note-on
    // velocity 0.5 squared, not the note-off velocity of 0.
    EXPECT_EQ(peak(o.l, 0, 2048 + 100), 0.0);
    EXPECT_NEAR(peak(o.l, 2048 + 100, 4096), 0.25, 0.01);
    // A note-off without a note-on triggers nothing.
    ASSERT_TRUE(load("<region> key=60 sample=*sine trigger=release"));
    // There is no matching note-on, so this note-off must start no release sample.
    tq_sampler_note_off(s, 0, 60, 0.0f);
    EXPECT_EQ(peak(render(s, 1024).l, 0, 1024), 0.0);
}

// Releasing everything (what a reset does): a held voice and a one-shot fade out over their
// release, or the time given when that is shorter; a note queued for a later block never
// starts, and no release sample follows.
TEST_F(Sampler, ReleaseAllFadesEveryVoiceAndDropsQueuedNotes)
{
    const std::string p = dir.file("long.wav");
    ASSERT_TRUE(
        sfz_write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, 4 * kRate, [](long, int) { return 0.5f; }));
    struct Case {
        const char *release;
        float seconds, ends; // the time given, when the sound has ended
    } cases[] = {{"0.01", 1.0f, 0.01f}, {"3", 0.02f, 0.02f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.release);
        const std::string r = c.release;
        // Key 60 pairs a held sine with a release-trigger region. Key 62 is a 4-second one-shot,
        // so both are still sounding when everything is released.
        ASSERT_TRUE(load("<region> key=60 sample=*sine ampeg_release=" + r + "\n" +
                         "<region> key=60 sample=*sine trigger=release\n" +
                         "<region> key=62 sample=long.wav loop_mode=one_shot ampeg_release=" + r + "\n"));
        const int at = 4 * kBlock;
        const Out o = render(s, 16 * kBlock, [&](int b) {
            if (b == 0) {
                tq_sampler_note_on(s, 0, 60, 1.0f);
                tq_sampler_note_on(s, 0, 62, 1.0f);
                // This note-on is queued for frame 8·kBlock, after release_all at block 4, and
                // must never sound.
                tq_sampler_note_on(s, 8 * kBlock, 60, 1.0f);
            }
            if (b == 4)
                tq_sampler_release_all(s, c.seconds);
        });
        EXPECT_GT(peak(o.l, at - kBlock, at), 0.5);
        EXPECT_GT(peak(o.l, at, at + 48), 0.3) << "a release, not a cut";
        // Silence from at + ends·kRate also shows that the release-trigger region did not fire
        // when the held key-60 voice was released.
        EXPECT_EQ(peak(o.l, at + (size_t)(c.ends * kRate) + 1, o.l.size()), 0.0);
        EXPECT_EQ(tq_sampler_get_active_voices(s), 0);
    }
}

TEST_F(Sampler, RoundRobinAlternatesRegions)
{
    // With seq_length=2, successive hits on key 60 alternate between position 1 (left) and
    // position 2 (right).
    ASSERT_TRUE(
        load("<group> sample=*sine seq_length=2\n"
             "<region> seq_position=1 pan=-100\n"
             "<region> seq_position=2 pan=100\n"));
    for (int hit = 0; hit < 4; hit++) {
        tq_sampler_note_on(s, 0, 60, 1.0f);
        const Out o = render(s, 1024);
        // Each hit is released and rendered out, so the next hit is a new note rather than an
        // overlapping one.
        tq_sampler_note_off(s, 0, 60, 0.0f);
        render(s, 1024);
        EXPECT_EQ(peak(o.l, 0, 1024) > 0.1, hit % 2 == 0) << hit;
        EXPECT_EQ(peak(o.r, 0, 1024) > 0.1, hit % 2 == 1) << hit;
    }
}

TEST_F(Sampler, GeneratorsProduceTheirWaveforms)
{
    struct Case {
        const char *sfz;
        double min_peak, max_peak;
    } cases[] = {
        {"<region> sample=*sine", 0.99, 1.01},   {"<region> sample=*saw", 0.9, 1.01},
        {"<region> sample=*square", 0.99, 1.01}, {"<region> sample=*triangle", 0.99, 1.01},
        {"<region> sample=*noise", 0.5, 1.01},   {"<region> sample=*silence", 0.0, 0.0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.sfz)) << c.sfz;
        tq_sampler_note_on(s, 0, 60, 1.0f);
        const Out o = render(s, 4800);
        const double p = peak(o.l, 0, 4800);
        EXPECT_GE(p, c.min_peak) << c.sfz;
        EXPECT_LE(p, c.max_peak) << c.sfz;
    }
}

// A load counts as successful when at least one region is playable. Missing files, unknown
// generators and unknown opcodes drop only their own regions.
TEST_F(Sampler, LoadingFailsOnlyWithoutPlayableRegions)
{
    sine_wav("there.wav", 440.0, 1000);
    struct Case {
        const char *sfz;
        bool ok;
        int regions;
    } cases[] = {
        {"<region> sample=there.wav <region> sample=missing.wav", true, 1},
        {"<region> sample=missing.wav", false, 0},
        {"", false, 0},
        {"<group> sample=*sine", false, 0},
        {"<region> key=60", false, 0},
        {"just some words = and = signs", false, 0},
        {"<region> sample=*sine foo=bar <region> sample=*nonsense", true, 1},
    };
    for (const Case &c : cases) {
        // The region count is checked on failed loads too, which must report zero regions.
        EXPECT_EQ(load(c.sfz), c.ok) << c.sfz;
        EXPECT_EQ(tq_sampler_get_num_regions(s), c.regions) << c.sfz;
    }
    // A failed load leaves nothing playing.
    ASSERT_TRUE(load("<region> sample=*sine"));
    tq_sampler_note_on(s, 0, 60, 1.0f);
    render(s, 256);
    // A failed load must also silence a voice that was already playing.
    EXPECT_FALSE(load("<region> sample=missing.wav"));
    EXPECT_EQ(peak(render(s, 256).l, 0, 256), 0.0);
}

TEST_F(Sampler, SampleFilesAreSharedAndLoadFromFile)
{
    sine_wav("shared.wav", 440.0, 1000);
    // The cache size is read before the load, so the test only counts the change it makes itself.
    const int before = tq_sfz_sample_cache_size();
    const std::string sfz = dir.file("shared.sfz");
    const char text[] = "<region> sample=shared.wav";
    ASSERT_TRUE(sfz_write_bytes(sfz, (const unsigned char *)text, sizeof text - 1));
    tq_sampler *other = tq_sampler_create();
    ASSERT_TRUE(tq_sampler_load_file(s, sfz.c_str()));
    ASSERT_TRUE(tq_sampler_load_file(other, sfz.c_str()));
    // Two samplers loading the same file share one cache entry.
    EXPECT_EQ(tq_sfz_sample_cache_size(), before + 1);
    tq_sampler_free(other);
    // Freeing the second sampler keeps the entry, because s still uses it. Reloading s without the
    // file drops the entry.
    EXPECT_EQ(tq_sfz_sample_cache_size(), before + 1);
    ASSERT_TRUE(load("<region> sample=*sine"));
    EXPECT_EQ(tq_sfz_sample_cache_size(), before);
    EXPECT_FALSE(tq_sampler_load_file(s, dir.file("nope.sfz").c_str()));
    // /dev/null reads as empty text, which has no playable regions.
    EXPECT_FALSE(tq_sampler_load_file(s, "/dev/null"));
}

TEST_F(Sampler, VoicePoolStealsTheOldestReleasedVoice)
{
    // Keys 0 and 1 are audible sines panned hard left and hard right. Every key from 2 up plays
    // silence and only takes up voices.
    ASSERT_TRUE(
        load("<global> sample=*sine ampeg_release=10\n"
             "<region> key=0 pan=-100\n"
             "<region> key=1 pan=100\n"
             "<region> lokey=2 sample=*silence\n"));
    tq_sampler_note_on(s, 0, 1, 1.0f); // the oldest voice, held
    render(s, 16);
    tq_sampler_note_on(s, 0, 0, 1.0f);
    tq_sampler_note_off(s, 1, 0, 0.0f); // released, sounding on for 10 s
    render(s, 16);
    // 1 held voice, 1 released voice and MAX − 2 silent voices fill the pool exactly.
    for (int n = 2; n < TQ_SAMPLER_MAX_VOICES; n++)
        tq_sampler_note_on(s, 0, n, 1.0f);
    Out o = render(s, 256);
    EXPECT_EQ(tq_sampler_get_active_voices(s), TQ_SAMPLER_MAX_VOICES);
    EXPECT_GT(peak(o.l, 0, 256), 0.1); // the pool was just full: nothing taken over yet
    // With the pool full, key 100 must take over a voice. The released key-0 voice goes first even
    // though the held key-1 voice is older.
    tq_sampler_note_on(s, 0, 100, 1.0f);
    o = render(s, 256);
    EXPECT_EQ(peak(o.l, 0, 256), 0.0); // the released voice made room
    EXPECT_GT(peak(o.r, 0, 256), 0.1); // the oldest, held voice plays on
    // Many more events than the list holds: extra ones are dropped, nothing breaks.
    for (int i = 0; i < 3 * TQ_SAMPLER_MAX_EVENTS; i++)
        tq_sampler_note_on(s, i % 1000, i % 128, 0.5f);
    render(s, 4096);
    EXPECT_LE(tq_sampler_get_active_voices(s), TQ_SAMPLER_MAX_VOICES);
}

TEST_F(Sampler, QualityPerModeAndArgumentChecks)
{
    // Quality is kept separately for each mode.
    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, 5);
    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_FREEWHEELING, 42);
    EXPECT_EQ(tq_sampler_get_sample_quality(s, TQ_SAMPLER_MODE_LIVE), 5);
    // Out-of-range qualities clamp: 42 becomes 10 and −3 becomes 0. An unknown mode or a null
    // sampler reads back as −1.
    EXPECT_EQ(tq_sampler_get_sample_quality(s, TQ_SAMPLER_MODE_FREEWHEELING), 10);
    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, -3);
    EXPECT_EQ(tq_sampler_get_sample_quality(s, TQ_SAMPLER_MODE_LIVE), 0);
    EXPECT_EQ(tq_sampler_get_sample_quality(s, 7), -1);
    EXPECT_EQ(tq_sampler_get_sample_quality(nullptr, 0), -1);
    // Odd arguments are ignored rather than trusted.
    ASSERT_TRUE(load("<region> sample=*sine"));
    // Keys 128 and −1 are out of range, and the third note has a negative delay and a NaN
    // velocity. None of them may sound, and NaN rate or volume must not reach the output.
    tq_sampler_note_on(s, 0, 128, 1.0f);
    tq_sampler_note_on(s, 0, -1, 1.0f);
    tq_sampler_note_on(s, -50, 60, NAN);
    tq_sampler_set_sample_rate(s, NAN);
    tq_sampler_set_volume(s, NAN);
    EXPECT_EQ(peak(render(s, 512).l, 0, 512), 0.0);
    // Null output buffers must be ignored without rendering.
    tq_sampler_render(s, nullptr, 2, 512);
    float mono[64];
    float *one[1] = {mono};
    tq_sampler_note_on(s, 0, 60, 1.0f);
    // Output with a single channel is accepted.
    tq_sampler_render(s, one, 1, 64);
    EXPECT_GT(peak(std::vector<float>(mono, mono + 64), 0, 64), 0.0);
}

} // namespace

namespace {

// One voice as a plain per-frame loop: read the sample at a double position, interpolate,
// wrap at the loop end, ramp the attack. What the vectorised render must reproduce. Reads past
// the loop's end, and before its start once it has wrapped, see the loop repeated.
struct RefVoice {
    // l and r point to the same vector for a mono sample. inc is the number of source frames per
    // output frame, delay is the start frame, and gain is the constant amplitude.
    const std::vector<float> *l, *r;
    double inc;
    int delay;
    float gain;
};

// Reads outside the sample return 0, which is what an unlooped sample is taken to hold beyond its
// ends.
float ref_at(const std::vector<float> &x, int64_t i)
{
    return i >= 0 && i < (int64_t)x.size() ? x[(size_t)i] : 0.0f;
}

struct RefLoop {
    int64_t start, end;
    bool wrapped;
};

// The loop is inclusive, so len = end − start + 1. For start 500 and end 2499, index 2500 folds to
// 500, and once wrapped, 499 folds to 2499. The double modulo keeps C++'s negative remainder in
// range. Before the first wrap, reads below start see the sample itself.
float ref_loop_at(const std::vector<float> &x, int64_t i, const RefLoop &lp)
{
    const int64_t len = lp.end - lp.start + 1;
    if (i > lp.end || (lp.wrapped && i < lp.start))
        i = lp.start + ((i - lp.start) % len + len) % len;
    return ref_at(x, i);
}

float ref_interp(const std::vector<float> &x, double p, int quality, const RefLoop &lp)
{
    // p is never negative here, so the cast floors it.
    const int64_t i = (int64_t)p;
    const float f = (float)(p - (double)i);
    const auto at = [&](int64_t k) { return ref_loop_at(x, k, lp); };
    if (quality == 0)
        return at((int64_t)(p + 0.5));
    if (quality == 1)
        return at(i) + f * (at(i + 1) - at(i));
    // Every quality above 1 uses this four-point Catmull-Rom cubic over frames i − 1 to i + 2. The
    // test only compares qualities up to 2.
    const float xm = at(i - 1), x0 = at(i), x1 = at(i + 1), x2 = at(i + 2);
    return x0 + 0.5f * f * (x1 - xm + f * (2.0f * xm - 5.0f * x0 + 4.0f * x1 - x2 + f * (3.0f * (x0 - x1) + x2 - xm)));
}

// Adds one voice into outl and outr rather than overwriting them, so several calls sum their
// voices.
void ref_render(const RefVoice &v, int quality, double loop_start, double loop_end, int attack,
                std::vector<double> &outl, std::vector<double> &outr)
{
    // loop_end is inclusive, so the wrap comes at loop_end + 1. fmod keeps the fractional phase
    // carried past that point.
    const double bound = loop_end + 1.0, len = bound - loop_start;
    double pos = 0.0;
    RefLoop lp{(int64_t)loop_start, (int64_t)loop_end, false};
    for (size_t t = (size_t)v.delay; t < outl.size(); t++) {
        if (pos >= bound) {
            pos = loop_start + std::fmod(pos - loop_start, len);
            lp.wrapped = true;
        }
        const int64_t u = (int64_t)t - v.delay;
        // The attack is a linear ramp over attack frames from the voice's own start. For example,
        // with attack 480, u = 240 gives level 0.5.
        const double level = u < attack ? (double)u / attack : 1.0;
        outl[t] += ref_interp(*v.l, pos, quality, lp) * level * v.gain;
        outr[t] += ref_interp(*v.r, pos, quality, lp) * level * v.gain;
        pos += v.inc;
    }
}

} // namespace

// Several voices at unrelated steps over a stereo and a mono sample, through loop wraps and
// an attack ramp, in blocks that leave ragged tails, into stereo and mono outputs.
TEST_F(Sampler, RenderMatchesPlainInterpolation)
{
    // kAttack is the 0.01 s ampeg_attack expressed in output frames. Loop 500 to 2499 is 2000
    // frames, and 7000 output frames force several wraps.
    constexpr int kSrcRate = 44100, kFrames = 3000, kLen = 7000, kAttack = 480;
    std::vector<float> sl(kFrames), sr(kFrames), mono(kFrames);
    for (int i = 0; i < kFrames; i++) {
        const double t = (double)i / kSrcRate;
        sl[i] = (float)(0.5 * sin(2 * M_PI * 440 * t) + 0.2 * sin(2 * M_PI * 3000 * t));
        sr[i] = (float)(0.4 * sin(2 * M_PI * 1000 * t + 1.0));
        mono[i] = (float)(0.6 * sin(2 * M_PI * 150 * t) + 0.1 * sin(2 * M_PI * 7000 * t));
    }
    ASSERT_TRUE(sfz_write_audio(dir.file("st.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kSrcRate, kFrames,
                                [&](long i, int c) { return c ? sr[(size_t)i] : sl[(size_t)i]; }));
    ASSERT_TRUE(sfz_write_audio(dir.file("mo.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSrcRate, kFrames,
                                [&](long i, int) { return mono[(size_t)i]; }));
    const std::string sfz =
        "<group> loop_mode=loop_continuous loop_start=500 loop_end=2499 ampeg_attack=0.01 "
        "pitch_keycenter=60 <region> sample=st.wav hikey=63 <region> sample=mo.wav lokey=64";
    struct Note {
        int note, delay;
    };
    // Keys up to 63 play the stereo file and keys from 64 play the mono one. Delays of 333, 702
    // and 1000 reach well past a 37-frame block, so queued starts must carry across blocks.
    const Note notes[] = {{50, 0}, {62, 101}, {67, 333}, {90, 702}, {30, 5}, {61, 1000}};
    // cos(π/4)·√2 = 1, so a centred voice's gain reduces to vel² = 0.49.
    const float vel = 0.7f, pan = (float)(cos(M_PI / 4) * M_SQRT2);
    for (int q : {0, 1, 2}) {
        std::vector<double> el(kLen), er(kLen);
        for (const Note &n : notes) {
            const bool st = n.note <= 63;
            // For example, key 72 gives inc = 2·kSrcRate/kRate and key 50 gives 2^(−10/12) ≈ 0.561
            // of that.
            const RefVoice v{st ? &sl : &mono, st ? &sr : &mono, std::exp2((n.note - 60) / 12.0) * kSrcRate / kRate,
                             n.delay, vel * vel * pan};
            ref_render(v, q, 500, 2499, kAttack, el, er);
        }
        // 7000 frames in 512-frame blocks leave a 344-frame tail, and in 37-frame blocks a 7-frame
        // tail.
        for (int block : {512, 37}) {
            for (int channels : {2, 1}) {
                ASSERT_TRUE(load(sfz));
                tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, q);
                for (const Note &n : notes)
                    tq_sampler_note_on(s, n.delay, n.note, vel);
                std::vector<float> l(kLen), r(kLen);
                for (int at = 0; at < kLen; at += block) {
                    // bufs[1] is passed along even when only one channel is asked for.
                    float *bufs[2] = {l.data() + at, r.data() + at};
                    tq_sampler_render(s, bufs, channels, std::min(block, kLen - at));
                }
                double worst = 0;
                for (int i = 0; i < kLen; i++) {
                    if (channels == 2)
                        worst = std::max({worst, std::fabs(l[i] - el[i]), std::fabs(r[i] - er[i])});
                    else
                        worst = std::max(worst, std::fabs(l[i] - (el[i] + er[i])));
                }
                // The limit of 2e-6 allows for float rounding but not for a different
                // interpolation or a wrong wrap.
                EXPECT_LT(worst, 2e-6) << "quality " << q << " block " << block << " channels " << channels;
            }
        }
    }
}
