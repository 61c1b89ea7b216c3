// What published instruments write and a listener must hear: header-level gains and tuning,
// polarity, the controllers that describe the note, the second filter, curved releases,
// silent layers that take no voice, repeated notes, the voice's gain ceiling, filtered voices
// panned after their filter, and misspelt opcodes reported to the author.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/sampler.h"
#include "audio/sampler_fixture_util.h"
#include "tests/support.h"

namespace {

constexpr int kSteady = 9600; // 0.2 s

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Level (RMS) of the left output from 0.1 s into a held note, in the steady part.
class Authored : public Sampler {
protected:
    double level(int note, float velocity = 1.0f)
    {
        tq_sampler_note_on(s, 0, note, velocity);
        const Out o = render(s, kSteady);
        tq_sampler_note_off(s, 0, note, 0.0f);
        render(s, 4 * kBlock);
        return rms(o.l, 4800, kSteady);
    }
    Out hold(int note, int frames)
    {
        tq_sampler_note_on(s, 0, note, 1.0f);
        return render(s, frames);
    }
};

double correlation(const std::vector<float> &a, const std::vector<float> &b)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        ab += (double)a[i] * b[i];
        aa += (double)a[i] * a[i];
        bb += (double)b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

// The last frame louder than -60 dB of full scale, or -1.
int last_sound(const std::vector<float> &x)
{
    for (size_t i = x.size(); i-- > 0;)
        if (std::fabs(x[i]) > 1e-3f)
            return (int)i;
    return -1;
}

// Peak level in a window of 400 frames (two cycles of middle C) centred on frame at.
double envelope_at(const std::vector<float> &x, int at)
{
    return peak(x, (size_t)(at - 200), (size_t)(at + 200));
}

TEST_F(Authored, HeaderLevelVolumeAmplitudeAndTuneAddToTheRegions)
{
    const std::string region = "<region> sample=*sine amp_veltrack=0";
    ASSERT_TRUE(load(region));
    const double reference = level(60);
    const double ref_hz = frequency(hold(60, kSteady).l, 2400, kSteady);
    tq_sampler_note_off(s, 0, 60, 0.0f);
    render(s, 4 * kBlock);
    struct Case {
        const char *headers;
        double db, cents;
    } const cases[] = {
        {"<group> group_volume=13.3", 13.3, 0},
        {"<global> global_volume=-10", -10, 0},
        {"<master> master_volume=-6 <group> group_volume=3 volume=-2", -5, 0},
        {"<group> group_amplitude=50", db(0.5), 0},
        {"<global> global_amplitude=50 <master> master_amplitude=50", db(0.25), 0},
        {"<master> master_tune=700 <group> group_tune=500", 0, 1200},
        {"<global> global_tune=-1200", 0, -1200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        ASSERT_TRUE(load(std::string(c.headers) + " " + region));
        EXPECT_NEAR(db(level(60) / reference), c.db, 0.05);
        const double hz = frequency(hold(60, kSteady).l, 2400, kSteady);
        tq_sampler_note_off(s, 0, 60, 0.0f);
        render(s, 4 * kBlock);
        EXPECT_NEAR(1200.0 * std::log2(hz / ref_hz), c.cents, 2.0);
    }
}

TEST_F(Authored, PhaseInvertFlipsThePolarity)
{
    ASSERT_TRUE(load("<region> sample=*saw"));
    const Out normal = hold(60, kSteady);
    ASSERT_TRUE(load("<region> sample=*saw phase=invert"));
    const Out inverted = hold(60, kSteady);
    EXPECT_GT(rms(inverted.l, 0, kSteady), 0.1);
    EXPECT_NEAR(correlation(normal.l, inverted.l), -1.0, 1e-4);
    // Two microphones of one source in opposite polarity cancel.
    ASSERT_TRUE(load("<region> sample=*saw <region> sample=*saw phase=invert"));
    EXPECT_LT(rms(hold(60, kSteady).l, 0, kSteady), 1e-5);
}

TEST_F(Authored, NoteNumberControllerShapesTheEnvelopePerKey)
{
    // Hold 0.3 s at key 0, shortened by 2 ms per key; nothing sustains after it.
    ASSERT_TRUE(load("<region> sample=*sine ampeg_hold=0.3 ampeg_hold_oncc133=-0.254 ampeg_sustain=0"));
    for (int key : {0, 50, 100}) {
        SCOPED_TRACE(key);
        const Out o = hold(key, 19200);
        const double seconds = (last_sound(o.l) + 1) / (double)kRate;
        EXPECT_NEAR(seconds, 0.3 - 0.002 * key, 0.002);
        tq_sampler_note_off(s, 0, key, 0.0f);
        render(s, kBlock);
    }
}

TEST_F(Authored, VelocityAlternateAndKeyDeltaControllersFollowTheNote)
{
    // Velocity (131) sets the amplitude linearly, with velocity tracking off.
    ASSERT_TRUE(load("<region> sample=*sine amp_veltrack=0 amplitude_oncc131=100"));
    EXPECT_NEAR(db(level(60, 0.5f) / level(60, 1.0f)), db(0.5), 0.1);

    // Alternate (137) is 0 on the first note, 1 on the second, and so on: an amplitude that
    // follows it sounds every other note.
    ASSERT_TRUE(load("<region> sample=*sine amplitude_oncc137=100"));
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(level(60), n % 2 ? 0.7071 : 0.0, 0.01);
    }

    // Key delta (140): a step up of two keys from the previous note tunes 200 cents higher.
    ASSERT_TRUE(load("<region> sample=*sine tune_oncc140=100"));
    level(60);
    const double hz = frequency(hold(62, kSteady).l, 2400, kSteady);
    EXPECT_NEAR(1200.0 * std::log2(hz / 261.6256), 400.0, 3.0);
}

TEST_F(Authored, RandomControllerRangesPickOneLayerPerNote)
{
    ASSERT_TRUE(
        load("<region> sample=*sine lohdcc135=0 hihdcc135=0.5 "
             "<region> sample=*saw lohdcc135=0.5 hihdcc135=1"));
    int saws = 0;
    for (int n = 0; n < 40; n++) {
        tq_sampler_note_on(s, 0, 60, 1.0f);
        render(s, kBlock);
        ASSERT_EQ(tq_sampler_get_active_voices(s), 1) << n;
        // A saw has a third harmonic, a sine none: tell them by the waveform's peak to RMS.
        const Out o = render(s, 1920);
        saws += peak(o.l, 0, 1920) / rms(o.l, 0, 1920) > 1.5;
        tq_sampler_note_off(s, 0, 60, 0.0f);
        render(s, 4 * kBlock);
    }
    EXPECT_GT(saws, 8);
    EXPECT_LT(saws, 32);
}

TEST_F(Authored, SecondFilterFollowsKeyAndModifiers)
{
    ASSERT_TRUE(load("<region> sample=*sine amp_veltrack=0"));
    std::vector<double> plain;
    for (int key : {48, 60, 72})
        plain.push_back(level(key));
    // A 2-pole high-pass an octave above the tone passes it at -12.3 dB at every key when
    // it tracks the key; a controller raising the cutoff another octave takes -23.6 dB.
    struct Case {
        const char *opcodes;
        double db;
    } const cases[] = {
        {"fil2_type=hpf_2p cutoff2=523.25 fil2_keytrack=100", -12.3},
        {"fil2_type=hpf_2p cutoff2=523.25 fil2_keytrack=100 cutoff2_oncc1=1200 set_cc1=127", -23.6},
        {"fil2_type=hpf_2p cutoff2=523.25 fil2_keytrack=100 cutoff=20000", -12.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcodes);
        ASSERT_TRUE(load(std::string("<region> sample=*sine amp_veltrack=0 ") + c.opcodes));
        int i = 0;
        for (int key : {48, 60, 72}) {
            SCOPED_TRACE(key);
            EXPECT_NEAR(db(level(key) / plain[(size_t)i++]), c.db, 0.6);
        }
    }
}

TEST_F(Authored, ReleaseAndOffShapesCurveTheFade)
{
    // Level at a quarter, half and three quarters of a 0.5 s release from full level.
    struct Case {
        const char *opcodes;
        double q1, q2, q3;
    } const cases[] = {
        {"", 0.75, 0.5, 0.25},
        {"ampeg_release_shape=6", 0.9958, 0.9526, 0.7811},
        {"ampeg_release_shape=-6", 0.2189, 0.0474, 0.0042},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcodes);
        ASSERT_TRUE(load(std::string("<region> sample=*sine ampeg_release=0.5 ") + c.opcodes));
        tq_sampler_note_on(s, 0, 60, 1.0f);
        render(s, 4800);
        tq_sampler_note_off(s, 0, 60, 0.0f);
        const Out o = render(s, 24000 + 2 * kBlock);
        EXPECT_NEAR(envelope_at(o.l, 6000), c.q1, 0.03);
        EXPECT_NEAR(envelope_at(o.l, 12000), c.q2, 0.03);
        EXPECT_NEAR(envelope_at(o.l, 18000), c.q3, 0.03);
        EXPECT_LT(peak(o.l, 24000, 24000 + kBlock), 1e-6);
    }

    // A choked voice fades over off_time along off_shape: with off_mode=time, and when no
    // off_mode is given.
    for (const char *mode : {"off_mode=time ", ""}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(load(std::string("<region> key=60 sample=*sine group=1 off_by=2 ") + mode +
                         "off_time=0.5 off_shape=6 <region> key=62 sample=*silence group=2"));
        tq_sampler_note_on(s, 0, 60, 1.0f);
        render(s, 4800);
        tq_sampler_note_on(s, 0, 62, 1.0f);
        const Out o = render(s, 24000 + 2 * kBlock);
        EXPECT_NEAR(envelope_at(o.l, 12000), 0.9526, 0.03);
        EXPECT_LT(peak(o.l, 24000, 24000 + kBlock), 1e-6);
        tq_sampler_note_off(s, 0, 62, 0.0f);
        render(s, 4 * kBlock);
    }
}

TEST_F(Authored, SilentCrossfadeLayersTakeNoVoice)
{
    // Three velocity layers crossfaded over 0..64..127: any velocity hears at most two.
    const std::string layers =
        "<region> sample=*sine xfout_lovel=0 xfout_hivel=64 "
        "<region> sample=*saw xfin_lovel=0 xfin_hivel=64 xfout_lovel=64 xfout_hivel=127 "
        "<region> sample=*triangle xfin_lovel=64 xfin_hivel=127";
    ASSERT_TRUE(load(layers));
    struct Case {
        float velocity;
        int voices;
    } const cases[] = {{1.0f, 1}, {32.0f / 127.0f, 2}, {100.0f / 127.0f, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.velocity);
        tq_sampler_note_on(s, 0, 60, c.velocity);
        render(s, kBlock);
        EXPECT_EQ(tq_sampler_get_active_voices(s), c.voices);
        tq_sampler_note_off(s, 0, 60, 0.0f);
        render(s, 4 * kBlock);
    }
    // So 32 held notes at full velocity fit the pool without stealing: the first still sounds.
    for (int n = 0; n < 32; n++)
        tq_sampler_note_on(s, 0, 40 + n, 1.0f);
    render(s, kBlock);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 32);
    // A silent voice chokes nothing either.
    ASSERT_TRUE(
        load("<region> key=60 sample=*sine group=1 off_by=2 "
             "<region> key=62 sample=*sine group=2 amplitude=0"));
    tq_sampler_note_on(s, 0, 60, 1.0f);
    tq_sampler_note_on(s, 100, 62, 1.0f);
    const Out o = render(s, 4800);
    EXPECT_GT(rms(o.l, 2400, 4800), 0.5);
}

// A repeated note under note_polyphony=1: the first note (trigger=first) sounds on the left,
// the repeat (legato: the key is still held) on the right, so the left channel shows what the
// repeat does to the ringing note.
TEST_F(Authored, RepeatedNotesFadeOverOffTimeAndSofterRepeatsSpareLouderNotes)
{
    struct Case {
        const char *opcodes;
        float first, repeat;      // velocities
        double q1, q2, q3, after; // the first note's level 0.125, 0.25, 0.375 and 0.6 s on
    } const cases[] = {
        // With no off_mode a taken note fades over off_time.
        {"off_time=0.5", 1.0f, 1.0f, 0.75, 0.5, 0.25, 0},
        {"off_time=0.5 off_shape=6", 1.0f, 1.0f, 0.9958, 0.9526, 0.7811, 0},
        {"off_time=0.5", 0.5f, 1.0f, 0.75, 0.5, 0.25, 0},
        {"off_time=0.5", 0.5f, 0.5f, 0.75, 0.5, 0.25, 0},
        // note_selfmask (on by default): a softer repeat leaves the louder note ringing.
        {"off_time=0.5", 1.0f, 0.5f, 1, 1, 1, 1},
        {"off_time=0.5 note_selfmask=on", 1.0f, 0.9f, 1, 1, 1, 1},
        {"off_time=0.5 note_selfmask=off", 1.0f, 0.5f, 0.75, 0.5, 0.25, 0},
        // fast, and the default off_time, stop it within a few milliseconds.
        {"off_mode=fast off_time=0.5", 1.0f, 1.0f, 0, 0, 0, 0},
        {"", 1.0f, 1.0f, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcodes);
        ASSERT_TRUE(load(std::string("<group> note_polyphony=1 amp_veltrack=0 ") + c.opcodes +
                         " <region> sample=*sine trigger=first pan=-100 <region> sample=*sine trigger=legato pan=100"));
        tq_sampler_note_on(s, 0, 60, c.first);
        const double full = peak(render(s, 4800).l, 2400, 4800);
        ASSERT_GT(full, 1.0);
        tq_sampler_note_on(s, 0, 60, c.repeat);
        const Out o = render(s, 28800 + kBlock);
        EXPECT_NEAR(envelope_at(o.l, 6000) / full, c.q1, 0.03);
        EXPECT_NEAR(envelope_at(o.l, 12000) / full, c.q2, 0.03);
        EXPECT_NEAR(envelope_at(o.l, 18000) / full, c.q3, 0.03);
        EXPECT_NEAR(envelope_at(o.l, 28800) / full, c.after, 0.01);
        // The repeat itself always plays.
        EXPECT_GT(peak(o.r, 24000, 28800), 0.5);
        tq_sampler_note_off(s, 0, 60, 0.0f);
        render(s, 4 * kBlock);
    }
}

// The key distance from the previous note (140) and its size (141) count half-steps.
TEST_F(Authored, KeyDistanceControllersCountHalfSteps)
{
    // tune_oncc140=100 adds a cent per cent of the step: an octave up sounds two octaves above
    // the first note, an octave down plays the key's own pitch an octave lower.
    ASSERT_TRUE(load("<region> sample=*sine tune_oncc140=100"));
    level(60);
    EXPECT_NEAR(1200.0 * std::log2(frequency(hold(72, kSteady).l, 2400, kSteady) / 261.6256), 2400.0, 3.0);
    tq_sampler_note_off(s, 0, 72, 0.0f);
    render(s, 4 * kBlock);
    EXPECT_NEAR(1200.0 * std::log2(frequency(hold(60, kSteady).l, 2400, kSteady) / 261.6256), -1200.0, 3.0);

    // volume_oncc141=-1: a dB off per half-step jumped, either way.
    ASSERT_TRUE(load("<region> sample=*sine amp_veltrack=0 volume_oncc141=-1"));
    const double first = level(60);
    EXPECT_NEAR(db(level(65) / first), -5.0, 0.05);
    EXPECT_NEAR(db(level(60) / first), -5.0, 0.05);
    EXPECT_NEAR(db(level(60) / first), 0.0, 0.05);
    EXPECT_NEAR(db(level(48) / first), -12.0, 0.05);

    // Ranges in half-steps, in either spelling.
    struct Case {
        const char *range;
        std::vector<int> keys, voices; // notes played in turn, voices each starts
    } const cases[] = {
        {"lohdcc140=12 hihdcc140=12.1", {60, 72, 84, 72, 73}, {0, 1, 1, 0, 0}},
        {"locc140=-2 hicc140=-1", {60, 59, 57, 60, 54}, {0, 1, 1, 0, 0}},
        {"locc141=5 hicc141=5", {60, 65, 60, 61, 66}, {0, 1, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        ASSERT_TRUE(load(std::string("<region> sample=*sine ") + c.range));
        for (size_t i = 0; i < c.keys.size(); i++) {
            tq_sampler_note_on(s, 0, c.keys[i], 1.0f);
            render(s, kBlock);
            EXPECT_EQ(tq_sampler_get_active_voices(s), c.voices[i]) << c.keys[i];
            tq_sampler_note_off(s, 0, c.keys[i], 0.0f);
            render(s, 4 * kBlock);
        }
    }
}

// Every gain of a voice together stays within +24 dB, whatever each opcode allows.
TEST_F(Authored, VoiceGainIsHeldWithin24Decibels)
{
    const double ceiling = std::pow(10.0, 24.0 / 20.0);
    struct Case {
        const char *text;
        int key;
        double peak; // of a full-scale sine
    } const cases[] = {
        {"<region> sample=*sine amp_keytrack=12 amp_keycenter=0", 96, ceiling},
        {"<region> sample=*sine amp_keytrack=12 amp_keycenter=0", 0, 1.0},
        {"<region> sample=*sine amp_velcurve_127=100000", 60, ceiling},
        {"<global> global_volume=48 <master> master_volume=48 <group> group_volume=48 "
         "<region> sample=*sine volume=48 amp_random=24",
         60, ceiling},
        {"<region> sample=*sine volume=48 phase=invert", 60, ceiling},
        {"<region> sample=*sine volume=18 lfo1_freq=4 lfo1_volume=144", 60, ceiling},
        // Up to the ceiling nothing changes.
        {"<region> sample=*sine volume=24", 60, ceiling},
        {"<region> sample=*sine volume=12", 60, std::pow(10.0, 12.0 / 20.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(load(c.text));
        tq_sampler_note_on(s, 0, c.key, 1.0f);
        const Out o = render(s, kRate / 2);
        tq_sampler_note_off(s, 0, c.key, 0.0f);
        render(s, 4 * kBlock);
        size_t finite = 0;
        for (size_t i = 0; i < o.l.size(); i++)
            finite += std::isfinite(o.l[i]) && std::isfinite(o.r[i]);
        EXPECT_EQ(finite, o.l.size());
        EXPECT_NEAR(peak(o.l, 0, o.l.size()) / c.peak, 1.0, 0.01);
    }
}

// A filtered mono voice is filtered once and panned after: each side is the centred voice
// scaled by the pan law, and a single output holds both sides' sum.
TEST_F(Authored, FilteredMonoVoicesPanAfterTheFilter)
{
    const std::string voice =
        "<region> sample=*saw cutoff=800 resonance=6 fileg_depth=1200 fileg_decay=0.05 amplfo_freq=7 amplfo_depth=6 ";
    const auto play = [&](const std::string &extra, int channels) {
        EXPECT_TRUE(load(voice + extra));
        std::vector<float> l(4800), r(4800);
        tq_sampler_note_on(s, 0, 48, 1.0f);
        for (int at = 0; at < 4800; at += kBlock) {
            float *bufs[2] = {l.data() + at, r.data() + at};
            tq_sampler_render(s, bufs, channels, std::min(kBlock, 4800 - at));
        }
        return Out{l, r};
    };
    const Out centre = play("", 2);
    ASSERT_GT(peak(centre.l, 0, 4800), 0.1);
    for (double pan : {-100.0, -40.0, 70.0}) {
        SCOPED_TRACE(pan);
        const Out o = play("pan=" + std::to_string(pan), 2);
        const Out mono = play("pan=" + std::to_string(pan), 1);
        const double angle = (pan + 100.0) / 200.0 * M_PI / 2.0;
        const double gl = pan <= -100.0 ? std::sqrt(2.0) : std::cos(angle) * std::sqrt(2.0);
        const double gr = pan <= -100.0 ? 0.0 : std::sin(angle) * std::sqrt(2.0);
        double worst = 0.0;
        for (size_t i = 0; i < 4800; i++) {
            worst = std::max(worst, std::fabs(o.l[i] - centre.l[i] * gl));
            worst = std::max(worst, std::fabs(o.r[i] - centre.l[i] * gr));
            worst = std::max(worst, (double)std::fabs(mono.l[i] - (o.l[i] + o.r[i])));
        }
        EXPECT_LT(worst, 2e-4);
    }
}

TEST(SamplerMisspelt, NamesThatAreNoOpcodeAreReportedOnceAsAWarning)
{
    tq_sampler *s = tq_sampler_create();
    ASSERT_NE(s, nullptr);
    test_support::log_capture log(TQ_LOG_LEVEL_DEBUG);
    ASSERT_TRUE(tq_sampler_load_string(s, "inst.sfz",
                                       "<region> sample=*sine cutof=500 cutof=600 ampeg_atack=1 "
                                       "eq1_freq=100 lfo2_wave=1 cutoff_smoothcc1=10 pitcheg_depth=100 "
                                       "<region> sample=*saw volme_oncc7=3 group_label=x var01_eq1gain=3 "
                                       "var02_cutoff=100 var1_volume=2 var01_mod=mult var01_oncc10=1 "
                                       "var01_cutof=1"));
    int warnings = 0;
    for (const test_support::log_line &l : log.lines()) {
        if (l.level != "WARNING")
            continue;
        warnings++;
        EXPECT_NE(l.message.find("cutof, ampeg_atack, volme_oncc7, var01_cutof"), std::string::npos) << l.message;
    }
    EXPECT_EQ(warnings, 1);
    // Documented opcodes the sampler leaves out stay at DEBUG, named there.
    EXPECT_TRUE(log.contains("'eq1_freq=100'"));
    EXPECT_TRUE(log.contains("'pitcheg_depth=100'"));
    tq_sampler_free(s);
}

} // namespace
