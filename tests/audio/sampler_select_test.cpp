// Which regions a note starts (keys, keyswitches, random layers, controller ranges), how
// loud and where they sound at the controllers' defaults, and how voices are limited.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/sampler.h"
#include "audio/sampler_fixture_util.h"
#include "tests/support.h"

namespace {

using test_support::log_capture;

constexpr int kShort = 2400; // whole cycles of 440 Hz at 48 kHz, so levels are exact

// Left and right level of one block, as a listener would place the note.
struct Level {
    double l, r;
};

class SamplerSelect : public Sampler {
protected:
    // Plays note (pressed, one block rendered, released, one block rendered) and returns the
    // level of the pressed block. A region without release stops at once.
    Level play(int note, float velocity = 1.0f)
    {
        tq_sampler_note_on(s, 0, note, velocity);
        const Out o = render(s, kShort);
        voices = tq_sampler_get_active_voices(s);
        tq_sampler_note_off(s, 0, note, 0.0f);
        render(s, kShort);
        return {rms(o.l, 0, kShort), rms(o.r, 0, kShort)};
    }
    // 'L', 'R', 'C' (both sides) or '-' (silence) for a note.
    char side(int note)
    {
        const Level lv = play(note);
        const bool l = lv.l > 1e-3, r = lv.r > 1e-3;
        return l && r ? 'C' : (l ? 'L' : (r ? 'R' : '-'));
    }
    int voices = 0; // sounding while the last note played was held
};

TEST_F(SamplerSelect, KeyMinusOneIsNoKey)
{
    for (const char *text : {"<region> sample=*sine lokey=-1 hikey=-1", "<region> sample=*sine key=-1",
                             "<region> sample=*sine hikey=-1"}) {
        ASSERT_TRUE(load(text)) << text;
        for (int note : {0, 1, 60, 127})
            EXPECT_EQ(side(note), '-') << text << " note " << note;
    }
}

// The articulation in force, a switch, and sw_last remembered across notes.
TEST_F(SamplerSelect, Keyswitches)
{
    const std::string articulations =
        "<global> sw_lokey=24 sw_hikey=26 sw_default=24 lokey=36 hikey=96\n"
        "<group> sw_last=24 <region> sample=*sine pan=-100\n"
        "<group> sw_last=25 <region> sample=*sine pan=100\n"
        "<group> sw_last=26 <region> sample=*sine\n";
    struct Case {
        std::string text;
        std::vector<int> notes;
        std::string sides; // per note
    } cases[] = {
        {articulations, {60, 62}, "LL"},                     // the default articulation
        {articulations, {25, 60, 62, 64}, "-RRR"},           // a switch, remembered
        {articulations, {25, 60, 26, 60, 24, 60}, "-R-C-L"}, // switching on and back
        {articulations, {23, 60, 27, 60}, "-L-L"},           // outside the switch range
        // Without a default no articulation plays until one is chosen.
        {"<region> sw_last=30 sample=*sine lokey=36", {60, 30, 60}, "--C"},
        // sw_down / sw_up: a held key chooses.
        {"<region> sw_down=30 lokey=36 sample=*sine pan=-100 <region> sw_up=30 lokey=36 sample=*sine pan=100",
         {60},
         "R"},
        // sw_previous: a region answers only the note before it.
        {"<region> sw_previous=62 sample=*sine lokey=60 hikey=60 <region> sample=*sine pan=100 lokey=62 hikey=62",
         {60, 62, 60, 60},
         "-RC-"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        std::string got;
        for (int n : c.notes)
            got += side(n);
        EXPECT_EQ(got, c.sides) << c.text;
    }
    // sw_down while the key is held.
    ASSERT_TRUE(
        load("<region> sw_down=30 lokey=36 sample=*sine pan=-100 <region> sw_up=30 lokey=36 sample=*sine pan=100"));
    tq_sampler_note_on(s, 0, 30, 1.0f);
    EXPECT_EQ(side(60), 'L');
    tq_sampler_note_off(s, 0, 30, 0.0f);
    EXPECT_EQ(side(60), 'R');
}

TEST_F(SamplerSelect, RandomLayersShareByTheirRanges)
{
    ASSERT_TRUE(
        load("<region> sample=*sine lorand=0 hirand=0.2 pan=-100\n"
             "<region> sample=*sine lorand=0.2 hirand=0.7 pan=100\n"
             "<region> sample=*sine lorand=0.7 hirand=1\n"));
    const int notes = 3000;
    int l = 0, r = 0, c = 0;
    for (int i = 0; i < notes; i++) {
        const char sd = side(60);
        ASSERT_EQ(voices, 1);
        l += sd == 'L';
        r += sd == 'R';
        c += sd == 'C';
    }
    EXPECT_EQ(l + r + c, notes);
    EXPECT_NEAR(l / (double)notes, 0.2, 0.03);
    EXPECT_NEAR(r / (double)notes, 0.5, 0.03);
    EXPECT_NEAR(c / (double)notes, 0.3, 0.03);
}

// Controller modifiers and ranges at the controllers' defaults (0 where none is set).
TEST_F(SamplerSelect, ControllerDefaults)
{
    const double unit = std::sqrt(0.5); // a full-scale sine
    struct Case {
        const char *text;
        double l, r; // expected levels relative to a full-scale sine
    } cases[] = {
        {"<region> sample=*sine", 1, 1},
        // Amplitude modifiers multiply: the controller's share of the percent scales the level.
        {"<control> set_cc7=127 <region> sample=*sine amplitude_oncc7=50", 0.5, 0.5},
        {"<control> set_hdcc7=0.5 <region> sample=*sine amplitude_oncc7=100", 0.5, 0.5},
        {"<control> set_cc7=64 <region> sample=*sine amplitude_oncc7=100", 64 / 127.0, 64 / 127.0},
        {"<region> sample=*sine amplitude_oncc7=100", 0, 0}, // cc7 defaults to 0: silence
        {"<control> set_cc7=127 <region> sample=*sine amplitude=50 amplitude_oncc7=100", 0.5, 0.5},
        {"<control> set_cc7=127 set_cc8=64 <region> sample=*sine amplitude_oncc7=50 amplitude_oncc8=100",
         0.5 * 64 / 127.0, 0.5 * 64 / 127.0},
        {"<control> set_cc7=127 <group> group_amplitude=50 <region> sample=*sine amplitude_oncc7=50", 0.25, 0.25},
        {"<control> set_cc11=127 <region> sample=*sine volume_oncc11=-12", 0.2512, 0.2512},
        {"<control> set_cc11=127 <region> sample=*sine gain_cc11=-6", 0.5012, 0.5012},
        {"<control> set_cc10=127 <region> sample=*sine pan_oncc10=100", 0, std::sqrt(2.0)},
        {"<control> set_cc10=127 <region> sample=*sine pan=-100 pan_oncc10=100", 1, 1},
        // A <curve> shapes the controller: inverted here, so cc 0 gives the full change.
        {"<curve> curve_index=7 v000=1 v127=0 <region> sample=*sine amplitude_oncc7=100 amplitude_curvecc7=7", 1, 1},
        // Controller ranges choose the pedal layer at the pedal's default.
        {"<control> set_cc64=0 <region> sample=*sine locc64=64 pan=100 <region> sample=*sine hicc64=63 pan=-100",
         std::sqrt(2.0), 0},
        {"<control> set_cc64=127 <region> sample=*sine locc64=64 pan=100 <region> sample=*sine hicc64=63 pan=-100", 0,
         std::sqrt(2.0)},
        {"<region> sample=*sine lohdcc1=0.5 <region> sample=*sine volume=-6", 0.5012, 0.5012},
        // A region a controller starts plays on no key.
        {"<region> sample=*sine on_locc64=64 on_hicc64=127 <region> sample=*sine volume=-6", 0.5012, 0.5012},
        // Controller crossfades at the default: equal-power unless xf_cccurve=gain.
        {"<control> set_cc1=127 <region> sample=*sine xfin_locc1=0 xfin_hicc1=127", 1, 1},
        {"<region> sample=*sine xfin_locc1=0 xfin_hicc1=127", 0, 0},
        {"<control> set_cc1=64 <region> sample=*sine xfin_locc1=0 xfin_hicc1=127", std::sqrt(64 / 127.0),
         std::sqrt(64 / 127.0)},
        {"<control> set_cc1=32 <region> sample=*sine xfout_locc1=0 xfout_hicc1=127 xf_cccurve=gain", 95 / 127.0,
         95 / 127.0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        const Level lv = play(69);
        EXPECT_NEAR(lv.l / unit, c.l, 0.01) << c.text;
        EXPECT_NEAR(lv.r / unit, c.r, 0.01) << c.text;
    }
}

// Envelope and pitch modifiers: a sustain that comes from a controller, tune from one.
TEST_F(SamplerSelect, ControllerDefaultsShapeEnvelopeAndPitch)
{
    for (bool set : {false, true}) {
        const std::string text = std::string(set ? "<control> set_cc103=127 " : "") +
                                 "<region> sample=*sine ampeg_decay=0.01 ampeg_sustain=0 ampeg_sustain_oncc103=100";
        ASSERT_TRUE(load(text));
        tq_sampler_note_on(s, 0, 69, 1.0f);
        const Out o = render(s, kRate / 4);
        EXPECT_EQ(rms(o.l, kRate / 8, kRate / 4) > 0.5, set) << text;
    }
    // Velocity lengthens the release: 0.1 s plus 0.4 s at full velocity.
    for (float vel : {0.25f, 1.0f}) {
        ASSERT_TRUE(load("<region> sample=*sine ampeg_release=0.1 ampeg_vel2release=0.4"));
        tq_sampler_note_on(s, 0, 69, vel);
        tq_sampler_note_off(s, kBlock, 69, 0.0f);
        render(s, kBlock);
        int frames = 0;
        while (tq_sampler_get_active_voices(s) > 0 && frames < kRate) {
            render(s, 480);
            frames += 480;
        }
        EXPECT_NEAR(frames / (double)kRate, 0.1 + 0.4 * vel, 0.011) << vel;
    }
    ASSERT_TRUE(load("<control> set_cc1=127 <region> sample=*sine tune_oncc1=1200"));
    tq_sampler_note_on(s, 0, 69, 1.0f);
    const Out o = render(s, kRate / 4);
    EXPECT_NEAR(frequency(o.l, 100, o.l.size()), 880.0, 2.0);
}

TEST_F(SamplerSelect, VelocityCurves)
{
    struct Case {
        const char *text;
        int velocity;
        double gain;
    } cases[] = {
        {"<region> sample=*sine", 64, (64 / 127.0) * (64 / 127.0)},
        {"<region> sample=*sine amp_veltrack=0", 10, 1.0},
        {"<region> sample=*sine amp_velcurve_64=0.2", 64, 0.2},
        {"<region> sample=*sine amp_velcurve_64=0.2", 32, 0.1}, // between 0 at 0 and 0.2 at 64
        {"<region> sample=*sine amp_velcurve_64=0.2", 127, 1.0},
        {"<region> sample=*sine amp_velcurve_64=0.2", 100, 0.2 + 0.8 * 36 / 63.0},
        {"<region> sample=*sine amp_velcurve_0=0.5 amp_velcurve_127=0.5", 3, 0.5},
        // A group's curve is inherited; a region's own points do not change the group's.
        {"<group> amp_velcurve_100=0.3 <region> sample=*sine amp_velcurve_127=0.6 <region> sample=*sine pan=100", 127,
         0.6},
        {"<region> sample=*sine amp_velcurve_64=0.2 amp_veltrack=50", 64, 0.5 + 0.5 * 0.2},
        // Velocity crossfades between layers.
        {"<region> sample=*sine amp_veltrack=0 xfin_lovel=0 xfin_hivel=100 xf_velcurve=gain", 50, 0.5},
        {"<region> sample=*sine amp_veltrack=0 xfout_lovel=64 xfout_hivel=127", 96, std::sqrt(31 / 63.0)},
        {"<region> sample=*sine amp_veltrack=0 xfout_lovel=64 xfout_hivel=127", 127, 0.0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        const Level lv = play(69, (float)(c.velocity / 127.0));
        EXPECT_NEAR(lv.l / std::sqrt(0.5), c.gain, 0.005) << c.text << " velocity " << c.velocity;
    }
    // The second region of the inheritance case keeps the group's curve (1 at 127 unset: 1).
    ASSERT_TRUE(
        load("<group> amp_velcurve_100=0.3 <region> sample=*sine amp_velcurve_127=0.6 pan=-100 "
             "<region> sample=*sine pan=100"));
    const Level lv = play(69, 100 / 127.0f);
    EXPECT_NEAR(lv.r / std::sqrt(2.0) / std::sqrt(0.5), 0.3, 0.005);
    EXPECT_NEAR(lv.l / std::sqrt(2.0) / std::sqrt(0.5), 0.3, 0.005);
}

// Voices sounding after frames of rendering.
int voices_after(tq_sampler *s, int frames)
{
    render(s, frames);
    return tq_sampler_get_active_voices(s);
}

TEST_F(SamplerSelect, PolyphonyLimitsAndOffModes)
{
    struct Case {
        const char *text;
        std::vector<int> notes; // note-ons, no note-offs
        int at_10ms, at_200ms;  // voices sounding
    } cases[] = {
        {"<region> sample=*sine", {60, 60, 60}, 3, 3},
        {"<region> sample=*sine note_polyphony=1", {60, 60, 60}, 1, 1},
        {"<region> sample=*sine note_polyphony=2", {60, 60, 60, 62}, 3, 3},
        {"<region> sample=*sine group=1 polyphony=2", {60, 62, 64, 65}, 2, 2},
        // Without a group number, the regions under the header that set the limit share it.
        {"<group> polyphony=1 <region> key=60 sample=*sine <region> key=62 sample=*saw", {60, 62}, 1, 1},
        {"<region> key=60 sample=*sine polyphony=1 <region> key=62 sample=*saw polyphony=1", {60, 62, 60}, 2, 2},
        // Layers of one note do not limit each other.
        {"<group> note_polyphony=1 <region> sample=*sine <region> sample=*saw <region> sample=*square", {60}, 3, 3},
        {"<group> note_polyphony=1 <region> sample=*sine <region> sample=*saw", {60, 60}, 2, 2},
        // off_mode=time: the taken voice fades over off_time.
        {"<region> sample=*sine note_polyphony=1 off_mode=time off_time=0.1", {60, 60}, 2, 1},
        {"<region> sample=*sine note_polyphony=1 off_mode=normal ampeg_release=0.1", {60, 60}, 2, 1},
        // Choke groups: a hit of group 2 takes the voices of group 1 (off_by=2).
        {"<region> key=42 sample=*sine group=1 off_by=2 <region> key=46 sample=*saw group=2", {46, 42, 42}, 3, 3},
        {"<region> key=46 sample=*sine group=1 off_by=2 <region> key=42 sample=*saw group=2", {46, 46, 42}, 1, 1},
        {"<region> key=46 sample=*sine group=1 off_by=2 off_mode=time off_time=0.1 <region> key=42 sample=*saw "
         "group=2",
         {46, 42},
         2,
         1},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        for (int n : c.notes)
            tq_sampler_note_on(s, 0, n, 1.0f);
        EXPECT_EQ(voices_after(s, kRate / 100), c.at_10ms) << c.text;
        EXPECT_EQ(voices_after(s, kRate / 5), c.at_200ms) << c.text;
    }
}

// Release samples lose rt_decay dB for every second the key was held.
TEST_F(SamplerSelect, ReleaseTriggersDecayWithHoldTime)
{
    ASSERT_TRUE(
        load("<region> sample=*sine ampeg_release=0 <region> sample=*sine trigger=release rt_decay=6 pan=100 "
             "ampeg_decay=0.5 ampeg_sustain=0"));
    double levels[2];
    for (int held : {0, 1}) {
        tq_sampler_note_on(s, 0, 69, 1.0f);
        render(s, held ? kRate : kShort);
        tq_sampler_note_off(s, 0, 69, 0.0f);
        const Out o = render(s, kShort);
        levels[held] = rms(o.r, 0, kShort);
        render(s, kRate);
        ASSERT_EQ(tq_sampler_get_active_voices(s), 0);
    }
    // Held kShort frames, then a second more.
    EXPECT_NEAR(20 * std::log10(levels[1] / levels[0]), -6.0 * (kRate - kShort) / kRate, 0.1);
}

// LFOs on amplitude and pitch, in both opcode generations.
TEST_F(SamplerSelect, AmplitudeAndPitchLfos)
{
    struct Case {
        const char *text;
        double swing_db;    // peak-to-peak of the level over 10 ms windows
        double swing_cents; // peak-to-peak of the frequency over 50 ms windows
    } cases[] = {
        {"<region> sample=*sine", 0, 0},
        {"<region> sample=*sine amplfo_freq=5 amplfo_depth=3", 6, 0},
        {"<region> sample=*sine lfo1_freq=5 lfo1_volume=3", 6, 0},
        {"<region> sample=*sine pitchlfo_freq=2 pitchlfo_depth=50", 0, 100},
        {"<region> sample=*sine lfo2_freq=2 lfo2_pitch=50 lfo1_freq=1 lfo1_volume=0", 0, 100},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(load(c.text)) << c.text;
        tq_sampler_note_on(s, 0, 69, 1.0f);
        const Out o = render(s, kRate);
        double lo = 1e9, hi = -1e9, flo = 1e9, fhi = -1e9;
        for (int at = 0; at + 480 <= kRate; at += 480) {
            const double db = 20 * std::log10(rms(o.l, at, at + 480));
            lo = std::min(lo, db);
            hi = std::max(hi, db);
        }
        for (int at = 0; at + 2400 <= kRate; at += 2400) {
            const double cents = 1200 * std::log2(frequency(o.l, at, at + 2400) / 440.0);
            flo = std::min(flo, cents);
            fhi = std::max(fhi, cents);
        }
        EXPECT_NEAR(hi - lo, c.swing_db, 0.5 + c.swing_db * 0.1) << c.text;
        EXPECT_NEAR(fhi - flo, c.swing_cents, 2 + c.swing_cents * 0.1) << c.text;
    }
}

// Filters: shape, cutoff from velocity, key and controller defaults, and the filter envelope.
TEST_F(SamplerSelect, Filters)
{
    struct Case {
        const char *text;
        int note;       // a sine at this note (69: 440 Hz, 105: 3520 Hz)
        float velocity; // 0..1
        double db;      // level against the unfiltered sine
    } cases[] = {
        {"<region> sample=*sine cutoff=1000", 69, 1, -0.2},
        {"<region> sample=*sine cutoff=1000", 105, 1, -22.2},
        {"<region> sample=*sine cutoff=1000 fil_type=lpf_4p", 105, 1, -44.4},
        {"<region> sample=*sine cutoff=1000 fil_type=hpf_2p", 69, 1, -14.4},
        {"<region> sample=*sine cutoff=1000 fil_type=lpf_1p", 105, 1, -11.2},
        {"<region> sample=*sine cutoff=1000 fil_type=brf_2p", 69, 1, -2.0},
        {"<region> sample=*sine cutoff=3520 fil_type=bpf_2p", 105, 1, 0},
        // Cutoff moved to 4 kHz by velocity, by key and by a controller's default.
        {"<region> sample=*sine cutoff=1000 fil_veltrack=2400", 105, 1, -2.1},
        {"<region> sample=*sine cutoff=1000 fil_veltrack=2400", 105, 0.5f, -10.4},
        {"<region> sample=*sine cutoff=1000 fil_keytrack=100 fil_keycenter=81", 105, 1, -2.1},
        {"<control> set_cc74=127 <region> sample=*sine cutoff=1000 cutoff_oncc74=2400", 105, 1, -2.1},
        {"<region> sample=*sine cutoff=1000 cutoff_oncc74=2400", 105, 1, -22.2},
        // The filter envelope at its sustain.
        {"<region> sample=*sine cutoff=1000 fileg_depth=2400 fileg_sustain=100", 105, 1, -2.1},
        {"<region> sample=*sine cutoff=1000 fileg_depth=2400 fileg_decay=0.01 fileg_sustain=0", 105, 1, -22.2},
    };
    for (const Case &c : cases) {
        const std::string plain = "<region> sample=*sine";
        double level[2];
        for (int filtered = 0; filtered < 2; filtered++) {
            ASSERT_TRUE(load(filtered ? c.text : plain));
            tq_sampler_note_on(s, 0, c.note, c.velocity);
            const Out o = render(s, kRate / 2);
            level[filtered] = rms(o.l, kRate / 4, kRate / 4 + kShort);
        }
        EXPECT_NEAR(20 * std::log10(level[1] / level[0]), c.db, 0.3 + std::fabs(c.db) * 0.05)
            << c.text << " note " << c.note;
    }
}

double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A storm of note-ons on a key with 1,000 stacked regions, and on a key with 50,000 regions
// that never match: each event starts at most as many voices as the pool holds and looks at
// a bounded number of the regions of its key.
TEST_F(SamplerSelect, NoteStormOnStackedRegionsIsBounded)
{
    std::string text;
    for (int i = 0; i < 1000; i++)
        text += "<region> sample=*sine key=60\n";
    for (int i = 0; i < 50000; i++)
        text += "<region> sample=*saw key=61 lovel=1 hivel=1\n";
    {
        log_capture log;
        ASSERT_TRUE(load(text));
        EXPECT_EQ(log.count("key 61 has 50000 regions; a note looks at the first 4096"), 1);
    }
    // The median block of a run of 21; the run is made again (up to twice) while its median is
    // over budget, since a busy machine (tests running beside it, a shared core) stretches a
    // run now and then where the sampler's own cost stretches every run.
    auto median_block = [this] {
        std::vector<double> times;
        for (int block = 0; block < 21; block++) {
            for (int e = 0; e < TQ_SAMPLER_MAX_EVENTS; e++)
                tq_sampler_note_on(s, e % 256, 60 + e % 2, 1.0f);
            float l[256], r[256];
            float *b[2] = {l, r};
            const double t0 = thread_seconds();
            tq_sampler_render(s, b, 2, 256);
            times.push_back(thread_seconds() - t0);
            EXPECT_EQ(tq_sampler_get_active_voices(s), TQ_SAMPLER_MAX_VOICES);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    double median = median_block();
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The budget of a 256-frame block at 48 kHz is 5.3 ms; the thread's own CPU time is
    // measured, not the wall clock.
    constexpr double kBudget = 0.005;
    for (int k = 0; k < 2 && median >= kBudget; ++k)
        median = std::min(median, median_block());
    EXPECT_LT(median, kBudget);
#endif
    RecordProperty("median_block_us", std::to_string((int)(median * 1e6)));
}

} // namespace
