// Instruments built the way published ones are: a piano with pedal, release and articulation
// layers spread over #include files, and a drum kit with random round robins and hi-hat
// choke groups. Samples are generated; what is checked is how many voices each note starts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "audio/sampler.h"
#include "audio/sampler_fixture_util.h"

namespace {

constexpr int kSampleRate = 44100;

class SamplerInstrument : public Sampler {
protected:
    // A mono sine sample of 0.3 s at amplitude, written under the instrument's directory.
    void sample(const std::string &name, double hz, double amplitude)
    {
        const std::string path = dir.file(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(
            sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kSampleRate, kSampleRate * 3 / 10,
                            [&](long i, int) { return (float)(amplitude * sin(2 * M_PI * hz * i / kSampleRate)); }));
    }
    void text(const std::string &name, const std::string &body)
    {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        ASSERT_TRUE(sfz_write_text(dir.file(name), body));
    }
    // Voices sounding 50 ms after a note-on, and 50 ms after its note-off.
    std::pair<int, int> voices_for(int note, float velocity, double *level = nullptr)
    {
        tq_sampler_note_on(s, 0, note, velocity);
        const Out o = render(s, 2400);
        const int on = tq_sampler_get_active_voices(s);
        if (level)
            *level = rms(o.l, 0, 2400);
        tq_sampler_note_off(s, 0, note, 0.0f);
        render(s, 2400);
        const int off = tq_sampler_get_active_voices(s);
        render(s, kRate * 2); // every voice ends
        return {on, off};
    }
    static std::string num(int n) { return std::to_string(n); }
};

// The piano: key centres every 3 keys from 36 to 84, two dynamics, two round robins, pedal-up
// and pedal-down sustain layers chosen by cc64, release samples without pedal, pedal noises
// that no key triggers, and a staccato articulation on keyswitch 23 with random layers.
TEST_F(SamplerInstrument, PianoPlaysOneVoicePerNoteAndOneReleaseSample)
{
    std::string sustain, release, staccato;
    for (int c = 36; c <= 84; c += 3) {
        const double hz = 440.0 * std::pow(2.0, (c - 69) / 12.0);
        const std::string keys = " lokey=" + num(c - 1) + " hikey=" + num(c + 1) + " pitch_keycenter=" + num(c);
        for (int dyn = 0; dyn < 2; dyn++) {
            for (int rr = 1; rr <= 2; rr++) {
                const std::string name = "samples/sus_" + num(c) + "_" + (dyn ? "f" : "p") + "_rr" + num(rr) + ".wav";
                sample(name, hz, rr == 1 ? 0.5 : 0.25);
                for (const char *pedal : {"hicc64=63", "locc64=64"})
                    sustain += "<region> sample=" + name.substr(8) + keys +
                               (dyn ? " lovel=81 hivel=127" : " lovel=1 hivel=80") +
                               " seq_length=2 seq_position=" + num(rr) + " " + pedal + "\n";
            }
        }
        sample("samples/rel_" + num(c) + ".wav", hz, 0.1);
        release += "<region> sample=rel_" + num(c) + ".wav" + keys + "\n";
        for (int layer = 0; layer < 2; layer++) {
            sample("samples/stac_" + num(c) + "_" + num(layer) + ".wav", hz, 0.4);
            staccato += "<region> sample=stac_" + num(c) + "_" + num(layer) + ".wav" + keys +
                        " lorand=" + (layer ? "0.5 hirand=1" : "0 hirand=0.5") + "\n";
        }
    }
    sample("samples/pedal_down.wav", 100.0, 0.2);
    text("inc/sustain.sfz", "<group> amp_velcurve_1=0.1 amp_velcurve_127=1 // both pedal layers\n" + sustain);
    text("inc/release.sfz",
         "<group> trigger=release hicc64=63 rt_decay=3 volume=$RELVOL ampeg_attack=0.005\n" + release);
    text("inc/normal.sfz",
         "#include \"inc/sustain.sfz\"\n#include \"inc/release.sfz\"\n"
         "<group> lokey=-1 hikey=-1 on_locc64=64 on_hicc64=127 // pedal noise\n"
         "<region> sample=pedal_down.wav\n");
    text("inc/staccato.sfz", "<group> ampeg_release=0.05 amp_veltrack=70\n" + staccato);
    const std::string piano =
        "<control>\n"
        "default_path=samples/\n"
        "set_cc64=0 label_cc64=Sustain\n"
        "#define $RELVOL -14 #define $ART normal\n"
        "<global> ampeg_release=0.8 amp_veltrack=88 volume=-3 note_polyphony=4\n"
        "sw_lokey=22 sw_hikey=23 sw_default=22\n"
        "<master> sw_last=22 sw_label=Normal\n"
        "#include \"inc/$ART.sfz\"\n"
        "<master> sw_last=23 sw_label=Staccato\n"
        "#include \"inc/staccato.sfz\"\n";
    text("piano.sfz", piano);
    ASSERT_TRUE(tq_sampler_load_file(s, dir.file("piano.sfz").c_str()));
    EXPECT_EQ(tq_sampler_get_num_regions(s), 17 * 8 + 17 + 1 + 17 * 2);

    // Every key of the range, at both dynamics: one voice held, two after the release.
    for (int note = 35; note <= 85; note++) {
        for (float vel : {0.3f, 0.9f}) {
            const auto v = voices_for(note, vel);
            EXPECT_EQ(v.first, 1) << "note " << note << " velocity " << vel;
            EXPECT_EQ(v.second, 2) << "note " << note << " velocity " << vel;
        }
    }
    // Round robins alternate (the two samples differ by 6 dB).
    double a, b, c;
    voices_for(60, 0.9f, &a);
    voices_for(60, 0.9f, &b);
    voices_for(60, 0.9f, &c);
    EXPECT_NEAR(20 * std::log10(a / b), a > b ? 6.02 : -6.02, 0.1);
    EXPECT_NEAR(a, c, a * 0.01);
    // Outside the range and the pedal noise's key -1: nothing.
    for (int note : {0, 20, 86, 127})
        EXPECT_EQ(voices_for(note, 0.9f), std::make_pair(0, 0)) << note;
    // The staccato articulation: one voice, no release sample.
    voices_for(23, 1.0f);
    for (int note = 35; note <= 85; note += 5)
        EXPECT_EQ(voices_for(note, 0.7f), std::make_pair(1, 1)) << note;
    // And back.
    voices_for(22, 1.0f);
    EXPECT_EQ(voices_for(60, 0.7f), std::make_pair(1, 2));
}

// A drum kit: velocity layers with random round robins, and an open hi-hat choked by the
// closed and pedal hi-hats.
TEST_F(SamplerInstrument, DrumKitPlaysOneVoicePerHitAndChokesTheOpenHat)
{
    struct Piece {
        const char *name;
        int key;
        const char *group;
    } pieces[] = {{"kick", 36, ""},
                  {"snare", 38, ""},
                  {"hh_closed", 42, " group=1"},
                  {"hh_pedal", 44, " group=1"},
                  {"hh_open", 46, " group=2 off_by=1"},
                  {"crash", 49, ""}};
    const char *const kRandom[] = {" lorand=0 hirand=0.333", " lorand=0.333 hirand=0.667", " lorand=0.667 hirand=1"};
    std::string kit = "<control> default_path=kit/\n<global> loop_mode=one_shot ampeg_release=0.05\n";
    for (const Piece &p : pieces) {
        kit += std::string("<group> key=") + num(p.key) + p.group + "\n";
        for (int v = 0; v < 3; v++) {
            for (int rr = 0; rr < 3; rr++) {
                const std::string name = std::string(p.name) + "_v" + num(v) + "_rr" + num(rr) + ".wav";
                sample("kit/" + name, 200.0 + 50.0 * rr, 0.3 + 0.2 * v);
                kit += "<region> sample=" + name + " lovel=" + num(v * 43) +
                       " hivel=" + num(v == 2 ? 127 : v * 43 + 42) + kRandom[rr] + "\n";
            }
        }
    }
    ASSERT_TRUE(load(kit));
    EXPECT_EQ(tq_sampler_get_num_regions(s), 6 * 9);
    for (const Piece &p : pieces)
        for (float vel : {0.1f, 0.5f, 1.0f})
            for (int hit = 0; hit < 5; hit++)
                EXPECT_EQ(voices_for(p.key, vel).first, 1) << p.name << " velocity " << vel;
    // One-shots ring through a note-off; a closed hat chokes a ringing open hat.
    tq_sampler_note_on(s, 0, 46, 1.0f);
    tq_sampler_note_off(s, 10, 46, 0.0f);
    render(s, 2400);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 1);
    tq_sampler_note_on(s, 0, 42, 1.0f);
    render(s, 2400);
    EXPECT_EQ(tq_sampler_get_active_voices(s), 1);
}

// Instruments written where file names ignore case name their samples loosely.
TEST_F(SamplerInstrument, SamplePathsMatchIgnoringCaseWhenTheExactFileIsMissing)
{
    sample("samples/piano_c4.wav", 261.6, 0.5);
    sample("samples/Other_D4.wav", 293.7, 0.25);
    ASSERT_TRUE(
        load("<region> sample=SAMPLES\\PIANO_c4.Wav key=60 <region> sample=samples/Other_D4.wav key=62 "
             "<region> sample=samples/missing.wav key=64"));
    EXPECT_EQ(tq_sampler_get_num_regions(s), 2);
    double loose, exact;
    EXPECT_EQ(voices_for(60, 1.0f, &loose).first, 1);
    EXPECT_EQ(voices_for(62, 1.0f, &exact).first, 1);
    EXPECT_NEAR(20 * std::log10(exact / loose), -6.02, 0.2);
}

} // namespace
