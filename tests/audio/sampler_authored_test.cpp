// What published instruments write and a listener must hear: header-level gains and tuning,
// polarity, the controllers that describe the note, the second filter, curved releases,
// silent layers that take no voice, and misspelt opcodes reported to the author.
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
    ASSERT_TRUE(load("<region> sample=*sine amp_veltrack=0 amplitude=0 amplitude_oncc131=100"));
    EXPECT_NEAR(db(level(60, 0.5f) / level(60, 1.0f)), db(0.5), 0.1);

    // Alternate (137) is 0 on the first note, 1 on the second, and so on: an amplitude that
    // follows it sounds every other note.
    ASSERT_TRUE(load("<region> sample=*sine amplitude=0 amplitude_oncc137=100"));
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(level(60), n % 2 ? 0.7071 : 0.0, 0.01);
    }

    // Key delta (140): a step up of two keys from the previous note tunes 200 cents higher.
    ASSERT_TRUE(load("<region> sample=*sine tune_oncc140=12700"));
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

    // A choked voice fades over off_time along off_shape.
    ASSERT_TRUE(
        load("<region> key=60 sample=*sine group=1 off_by=2 off_mode=time off_time=0.5 off_shape=6 "
             "<region> key=62 sample=*silence group=2"));
    tq_sampler_note_on(s, 0, 60, 1.0f);
    render(s, 4800);
    tq_sampler_note_on(s, 0, 62, 1.0f);
    const Out o = render(s, 24000 + 2 * kBlock);
    EXPECT_NEAR(envelope_at(o.l, 12000), 0.9526, 0.03);
    EXPECT_LT(peak(o.l, 24000, 24000 + kBlock), 1e-6);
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

TEST(SamplerMisspelt, NamesThatAreNoOpcodeAreReportedOnceAsAWarning)
{
    tq_sampler *s = tq_sampler_create();
    ASSERT_NE(s, nullptr);
    test_support::log_capture log(TQ_LOG_LEVEL_DEBUG);
    ASSERT_TRUE(tq_sampler_load_string(s, "inst.sfz",
                                       "<region> sample=*sine cutof=500 cutof=600 ampeg_atack=1 "
                                       "eq1_freq=100 lfo2_wave=1 cutoff_smoothcc1=10 pitcheg_depth=100 "
                                       "<region> sample=*saw volme_oncc7=3 group_label=x"));
    int warnings = 0;
    for (const test_support::log_line &l : log.lines()) {
        if (l.level != "WARNING")
            continue;
        warnings++;
        EXPECT_NE(l.message.find("cutof, ampeg_atack, volme_oncc7"), std::string::npos) << l.message;
    }
    EXPECT_EQ(warnings, 1);
    // Documented opcodes the sampler leaves out stay at DEBUG, named there.
    EXPECT_TRUE(log.contains("'eq1_freq=100'"));
    EXPECT_TRUE(log.contains("'pitcheg_depth=100'"));
    tq_sampler_free(s);
}

} // namespace
