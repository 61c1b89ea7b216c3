// Per-note variation (amp_random, pitch_random, delay_random, offset_random), the voice's
// start delay, and where a voice sounds: stereo width and position, pan and pitch tracking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sampler.h"
#include "audio/sampler_fixture_util.h"
#include "audio/sfz_parser.h"

namespace {

constexpr int kShort = 2400; // whole cycles of 440 Hz at 48 kHz, so levels are exact

class SamplerOpcodes : public Sampler {
protected:
    // The pressed block of a note, which is then released and let end.
    Out play(int note, int frames = kShort, float velocity = 1.0f)
    {
        tq_sampler_note_on(s, 0, note, velocity);
        const Out o = render(s, frames);
        tq_sampler_note_off(s, 0, note, 0.0f);
        render(s, kBlock);
        return o;
    }
    // A file of frames at 48 kHz whose channel c holds value(frame, c).
    std::string wav(const char *name, int channels, long frames, const std::function<float(long, int)> &value)
    {
        const std::string p = dir.file(name);
        EXPECT_TRUE(sfz_write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, kRate, frames, value));
        return p;
    }
};

// The first frame louder than silence, or -1.
int first_sound(const std::vector<float> &x)
{
    for (size_t i = 0; i < x.size(); i++)
        if (std::fabs(x[i]) > 1e-6f)
            return (int)i;
    return -1;
}

// Every new opcode is read, none is counted as ignored, and values land where they belong.
TEST(SfzOpcodes, ParsedIntoTheRegion)
{
    const std::string text =
        "<region> sample=*sine amp_random=30 pitch_random=50 pitch_veltrack=1200 delay=0.25 "
        "delay_random=0.5 width=-40 position=120 pan_keytrack=25 pan_keycenter=c5 "
        "offset_random=100 amp_veltrack_oncc99=50 ampeg_release_curvecc72=7 width_oncc1=10 "
        "offset_cc2=5 delay_oncc3=1 position_cc4=1";
    tq_sfz_parse_result r;
    ASSERT_EQ(tq_sfz_parse(text.data(), text.size(), "", &r), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.unknown_opcodes, 0u);
    const tq_sfz_region_def &d = r.regions[0];
    EXPECT_FLOAT_EQ(d.amp_random, 24.0f); // clamped
    EXPECT_FLOAT_EQ(d.pitch_random, 50.0f);
    EXPECT_FLOAT_EQ(d.pitch_veltrack, 1200.0f);
    EXPECT_FLOAT_EQ(d.delay, 0.25f);
    EXPECT_FLOAT_EQ(d.delay_random, 0.5f);
    EXPECT_FLOAT_EQ(d.width, -40.0f);
    EXPECT_FLOAT_EQ(d.position, 100.0f); // clamped
    EXPECT_FLOAT_EQ(d.pan_keytrack, 25.0f);
    EXPECT_EQ(d.pan_keycenter, 72);
    EXPECT_EQ(d.offset_random, 100);
    const int targets[] = {TQ_SFZ_MOD_AMP_VELTRACK, TQ_SFZ_MOD_AMPEG_RELEASE, TQ_SFZ_MOD_WIDTH,
                           TQ_SFZ_MOD_OFFSET,       TQ_SFZ_MOD_DELAY,         TQ_SFZ_MOD_POSITION};
    ASSERT_EQ(d.cc_mod_count, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(d.cc_mods[i].target, targets[i]) << i;
    EXPECT_EQ(d.cc_mods[1].curve, 7);
    tq_sfz_parse_result_free(&r);

    tq_sfz_region_def def;
    tq_sfz_region_def_defaults(&def);
    EXPECT_FLOAT_EQ(def.width, 100.0f);
    EXPECT_EQ(def.pan_keycenter, 60);
    EXPECT_FLOAT_EQ(def.delay, 0.0f);
}

// Each note draws its own value, spread over the whole range and nowhere outside it.
TEST_F(SamplerOpcodes, RandomPerNoteStaysInRange)
{
    enum Measure { GAIN_DB, CENTS, ONSET, OFFSET };
    struct Case {
        std::string text;
        Measure measure;
        double lo, hi; // the range every note must fall in
    };
    const std::string ramp = wav("ramp.wav", 1, kRate, [](long i, int) { return (float)i / kRate; });
    const Case cases[] = {
        {"<region> sample=*sine amp_random=6", GAIN_DB, 0.0, 6.0},
        {"<region> sample=*sine volume=-3 amp_random=6", GAIN_DB, -3.0, 3.0},
        {"<region> sample=*sine pitch_random=100", CENTS, -100.0, 100.0},
        {"<region> sample=*sine pitch_random=100 tune=300", CENTS, 200.0, 400.0},
        {"<region> sample=*sine delay=0.01 delay_random=0.01", ONSET, 480.0, 960.0},
        {"<region> sample=" + ramp + " pitch_keycenter=69 offset=200 offset_random=1000", OFFSET, 200.0, 1200.0},
    };
    constexpr int kNotes = 200;
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        std::vector<double> got;
        for (int n = 0; n < kNotes; n++) {
            const Out o = play(69, c.measure == ONSET ? 2 * kShort : kShort);
            switch (c.measure) {
            case GAIN_DB: got.push_back(20.0 * std::log10(rms(o.l, 0, kShort) / M_SQRT1_2)); break;
            case CENTS: got.push_back(1200.0 * std::log2(frequency(o.l, 0, kShort) / 440.0)); break;
            case ONSET: // a sine starts at 0: its first sound is one frame after its start
                got.push_back(first_sound(o.l) - 1);
                break;
            case OFFSET: got.push_back(std::round(o.l[0] * kRate)); break;
            }
        }
        const auto [mn, mx] = std::minmax_element(got.begin(), got.end());
        const double span = c.hi - c.lo, tol = 1e-3 * span + 0.5 * (c.measure == CENTS);
        EXPECT_GE(*mn, c.lo - tol) << c.text;
        EXPECT_LE(*mx, c.hi + tol) << c.text;
        // Uniform over the range: the extremes come near its ends, the mean near its middle.
        EXPECT_LT(*mn, c.lo + 0.1 * span) << c.text;
        EXPECT_GT(*mx, c.hi - 0.1 * span) << c.text;
        double mean = 0;
        for (double g : got)
            mean += g / kNotes;
        EXPECT_NEAR(mean, (c.lo + c.hi) / 2, 0.1 * span) << c.text;
    }
}

// Without the random opcodes every note is the same.
TEST_F(SamplerOpcodes, NoRandomOpcodesNoVariation)
{
    ASSERT_TRUE(load("<region> sample=*sine"));
    const Out first = play(69);
    for (int n = 0; n < 5; n++) {
        const Out o = play(69);
        EXPECT_EQ(o.l, first.l);
    }
}

// delay holds the whole voice back (sample start and envelope) by the same number of frames,
// counted from the note's own frame, across blocks and through the filter.
TEST_F(SamplerOpcodes, DelayShiftsOnsetSampleAccurately)
{
    struct Case {
        std::string opcodes, delay;
        int event; // frame of the note-on
        int shift; // frames the delay adds
    } const cases[] = {
        {"", "delay=0.01", 0, 480},
        {"", "delay=0.0123", 100, 590}, // 590.4 frames round to 590
        {"", "delay=0.02", 500, 960},   // onset two blocks after the event's block
        {"cutoff=3000", "delay=0.01", 37, 480},
        {"ampeg_attack=0.01 ampeg_delay=0.002", "delay=0.005", 3, 240},
        {"", "delay=0", 10, 0},
    };
    constexpr int kFrames = 4 * kBlock;
    for (const Case &c : cases) {
        Out ref, got;
        for (int pass = 0; pass < 2; pass++) {
            const std::string text = "<region> sample=*sine " + c.opcodes + (pass ? " " + c.delay : "");
            ASSERT_TRUE(load(text)) << text;
            tq_sampler_note_on(s, c.event, 69, 1.0f);
            (pass == 0 ? ref : got) = render(s, kFrames);
        }
        const int onset = c.event + c.shift;
        EXPECT_EQ(peak(got.l, 0, (size_t)onset), 0.0) << c.opcodes << " " << c.delay;
        EXPECT_GT(peak(got.l, (size_t)onset, (size_t)onset + 200), 0.1) << c.opcodes << " " << c.delay;
        for (int i = onset; i < kFrames; i++) {
            ASSERT_NEAR(got.l[i], ref.l[i - c.shift], 1e-4) << c.opcodes << " " << c.delay << " frame " << i;
            ASSERT_NEAR(got.r[i], ref.r[i - c.shift], 1e-4) << c.opcodes << " " << c.delay << " frame " << i;
        }
    }
}

// offset and delay moved by controller modifiers at the controllers' defaults: where the
// sample starts (a ramp shows the frame) and when.
TEST_F(SamplerOpcodes, OffsetAndDelayControllerDefaults)
{
    const std::string ramp = wav("ramp.wav", 1, kRate, [](long i, int) { return (float)(i + 1) / kRate; });
    struct Case {
        std::string text;
        int first_frame; // of the sample, played at the onset
        int onset;
    } const cases[] = {
        {"<region> offset=100", 100, 0},
        {"<control> set_cc110=127 <region> offset=100 offset_oncc110=1000", 1100, 0},
        {"<control> set_cc110=64 <region> offset_cc110=127", 64, 0},
        {"<region> offset_oncc110=1000", 0, 0},                                     // the controller's default is 0
        {"<control> set_cc110=127 <region> offset=100 offset_oncc110=-1000", 0, 0}, // never before the start
        {"<control> set_cc7=127 <region> delay_oncc7=0.01", 0, 480},
        {"<control> set_cc7=127 <region> delay=0.02 delay_cc7=-0.01", 0, 480},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text + " sample=" + ramp + " pitch_keycenter=69")) << c.text;
        const Out o = play(69);
        EXPECT_EQ(first_sound(o.l), c.onset) << c.text;
        EXPECT_NEAR(o.l[(size_t)c.onset] * kRate, c.first_frame + 1, 1e-2) << c.text;
    }
}

// A voice waiting out its delay holds a voice, and a note-off in that time releases it:
// with no release time it never sounds.
TEST_F(SamplerOpcodes, DelayedVoiceReleasedBeforeOnset)
{
    ASSERT_TRUE(load("<region> sample=*sine delay=0.05"));
    tq_sampler_note_on(s, 0, 69, 1.0f);
    render(s, kBlock);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 1);
    tq_sampler_note_off(s, 0, 69, 0.0f);
    const Out o = render(s, 8 * kBlock);
    EXPECT_EQ(peak(o.l, 0, o.l.size()), 0.0);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 0);
}

// A stereo sample of constant left 0.5 and right 0.25, so each side's level shows how much of
// each channel it hears.
TEST_F(SamplerOpcodes, StereoWidthAndPosition)
{
    const std::string stereo = wav("lr.wav", 2, kRate, [](long, int c) { return c == 0 ? 0.5f : 0.25f; });
    const std::string mono = wav("m.wav", 1, kRate, [](long, int) { return 0.5f; });
    struct Case {
        std::string sample, opcodes;
        double l, r;
        std::string control = "";
    } const cases[] = {
        {stereo, "", 0.5, 0.25},
        {stereo, "width=100 position=0", 0.5, 0.25},
        {stereo, "width=0", 0.375, 0.375},            // mono: the channels' average on both sides
        {stereo, "width=-100", 0.25, 0.5},            // sides swapped
        {stereo, "width=50", 0.4375, 0.3125},         // channels at -50 and 50
        {stereo, "width=0 position=-100", 0.75, 0.0}, // the mono image hard left
        {stereo, "width=0 position=100", 0.0, 0.75},
        {stereo, "width=0 position=50", 0.1875, 0.5625},
        {stereo, "position=-100", 0.625, 0.125},            // channels at -100 and 0
        {stereo, "width=-100 position=100", 0.125, 0.625},  // left channel hard right, right centred
        {stereo, "width=0 pan=-100", 0.375 * M_SQRT2, 0.0}, // pan balances after placing
        {stereo, "width=0 amplfo_freq=0.001 amplfo_depth=0.0001", 0.375, 0.375}, // the LFO path
        {mono, "width=-100 position=100", 0.5, 0.5},                             // a mono sample has no image to shape
        // Modifiers at the controllers' defaults (a width control at full, as instruments ship).
        {stereo, "width=0 width_oncc31=100", 0.5, 0.25, "<control> set_cc31=127"},
        {stereo, "width=0 width_oncc31=100", 0.375, 0.375},
        {stereo, "width_cc1=100 width_curvecc1=9", 0.375, 0.375,
         "<control> set_hdcc1=0.5 <curve> curve_index=9 v000=-1 v064=-1 v127=1"},
        {stereo, "width=0 position_oncc20=-100", 0.75, 0.0, "<control> set_cc20=127"},
    };
    for (const Case &c : cases) {
        const std::string text = c.control + " <region> sample=" + c.sample + " pitch_keycenter=69 " + c.opcodes;
        ASSERT_TRUE(load(text)) << text;
        for (int q : {1, 6}) {
            tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, q);
            const Out o = play(69);
            EXPECT_NEAR(o.l[1000], c.l, 1e-3) << text << " quality " << q;
            EXPECT_NEAR(o.r[1000], c.r, 1e-3) << text << " quality " << q;
            EXPECT_NEAR(peak(o.l, 100, kShort), c.l, 1e-3) << text << " quality " << q;
            EXPECT_NEAR(peak(o.r, 100, kShort), c.r, 1e-3) << text << " quality " << q;
        }
    }
}

// Per-key pan, per-velocity pitch and level: where a note sounds, how high and how loud.
TEST_F(SamplerOpcodes, KeyAndVelocityTracking)
{
    struct Case {
        std::string text;
        int note;
        float velocity;
        double hz;
        double l, r; // rms of a centred unit sine is 1/sqrt(2) on each side
    } const cases[] = {
        {"<region> sample=*sine pan_keytrack=50", 60, 1.0f, 261.63, M_SQRT1_2, M_SQRT1_2},
        {"<region> sample=*sine pan_keytrack=50", 62, 1.0f, 293.66, 0.0, 1.0},
        {"<region> sample=*sine pan_keytrack=50", 58, 1.0f, 233.08, 1.0, 0.0},
        {"<region> sample=*sine pan_keytrack=50 pan_keycenter=70", 69, 1.0f, 440.0, cos(M_PI / 8), sin(M_PI / 8)},
        {"<region> sample=*sine pan=-100 pan_keytrack=100 pan_keycenter=68", 69, 1.0f, 440.0, M_SQRT1_2, M_SQRT1_2},
        {"<region> sample=*sine pitch_veltrack=1200", 57, 1.0f, 440.0, M_SQRT1_2, M_SQRT1_2},
        {"<region> sample=*sine pitch_veltrack=1200", 57, 0.5f, 220.0 * M_SQRT2, M_SQRT1_2 / 4, M_SQRT1_2 / 4},
        {"<region> sample=*sine pitch_veltrack=-1200 amp_veltrack=0", 81, 1.0f, 440.0, M_SQRT1_2, M_SQRT1_2},
        // amp_veltrack set by a controller's default: 1 - 0.73 + 0.73 * 0.5^2 at half velocity.
        {"<control> set_hdcc99=0.73 <region> sample=*sine amp_veltrack=0 amp_veltrack_oncc99=100", 69, 0.5f, 440.0,
         0.4525 * M_SQRT1_2, 0.4525 * M_SQRT1_2},
        {"<region> sample=*sine amp_veltrack=0 amp_veltrack_oncc99=100", 69, 0.5f, 440.0, M_SQRT1_2, M_SQRT1_2},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        const Out o = play(c.note, 4 * kShort, c.velocity);
        EXPECT_NEAR(frequency(c.l > 0 ? o.l : o.r, 0, o.l.size()), c.hz, c.hz * 1e-3) << c.text;
        // Levels over whole cycles or many of them: within a few tenths of a dB.
        EXPECT_NEAR(rms(o.l, 0, o.l.size()), c.l, 0.02 * c.l + 1e-4) << c.text;
        EXPECT_NEAR(rms(o.r, 0, o.r.size()), c.r, 0.02 * c.r + 1e-4) << c.text;
    }
}

} // namespace
