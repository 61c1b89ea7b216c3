// What the host hears against what the document writes: the pitches that reach the sampler
// ("/noteon" in the process queue) for the keys a performer's notes write.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "timeline/note_sink.h"

namespace {

using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

// A document of one performer playing the pitches one after the other, a quarter beat
// apart, through a note block; perf_extra is spliced into the performer, seq_extra into the
// sequence and doc_extra into the document.
std::string pitches_doc(const std::vector<int> &pitches, const std::string &perf_extra,
                        const std::string &doc_extra = "", const std::string &seq_extra = "", int64_t seq_offset = 0)
{
    std::string items;
    for (size_t k = 0; k < pitches.size(); ++k) {
        if (k)
            items += ",";
        items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 250000) +
                 ", \"duration\": 200000, \"pitch\": " + std::to_string(pitches[k]) + ", \"velocity\": 100}";
    }
    return "{\"name\": \"pitches\", \"tempi\": [[0, 1000000]]" + doc_extra +
           ", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": " + std::to_string(seq_offset) +
           ", \"duration\": 64000000" + seq_extra + ", \"items\": [" + items +
           "]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"]" +
           perf_extra + ", \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}]}";
}

// The pitches of every "/noteon" the engine sends while the document plays for its notes,
// processed in steps of step microseconds (a tenth of a beat by default), from the start
// until the last note has had a beat to sound (the notes begin at start).
std::vector<int> played(const std::string &doc, size_t notes, int64_t step = kStep, int64_t start = 0)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), doc.c_str());
    EXPECT_GE(id, 0);
    engine_test::play_as_track(e.get(), id);
    std::vector<int> out;
    const int64_t end = start + (int64_t)notes * 250000 + 1000000;
    for (int64_t t = step; t <= end; t += step) {
        tembric_process(e.get(), t);
        for (const auto &m : engine_test::drain_queue(&e->process_queue))
            if (m.address == "/noteon")
                out.push_back((int)std::lround(m.values[3].f));
    }
    return out;
}

std::vector<int> every_pitch()
{
    std::vector<int> run;
    for (int p = 0; p < 128; ++p)
        run.push_back(p);
    return run;
}

// The "roots" and "scales" entries of a document (or the "data" of a sequence) in one key.
std::string key_entries(const char *roots, const char *scales, double root, const char *degrees)
{
    const std::string r = std::to_string(root);
    return std::string(", \"") + roots + "\": [[0, " + r + "]], \"" + scales +
           "\": [[0, {\"octave_length\": 12, \"degrees\": [" + degrees + "]}]]";
}

// Every MIDI pitch a document writes is the pitch it sounds, whatever key the document is
// in: its note block follows the key its degrees were made in.
TEST(PitchPath, EveryPitchSoundsAsWrittenInTheDocumentsKey)
{
    const struct {
        const char *what;
        double root;
        const char *degrees; // nullptr: no key entries (C major)
    } keys[] = {
        {"C major", 0, nullptr},
        {"A minor", 9, "0, 2, 3, 5, 7, 8, 10"},
        {"D harmonic minor", 2, "0, 2, 3, 5, 7, 8, 11"},
        {"E flat major pentatonic, root below", -9, "0, 2, 4, 7, 9"},
    };
    const std::vector<int> run = every_pitch();
    for (const auto &k : keys) {
        SCOPED_TRACE(k.what);
        const std::string entries = k.degrees ? key_entries("roots", "scales", k.root, k.degrees) : "";
        EXPECT_EQ(played(pitches_doc(run, "", entries), run.size()), run);
    }
}

// A key change holds from its offset: a note just before it, handled in the same process
// step, keeps the old key. 58 is B flat in C major and again in A minor, each time from a
// different degree.
TEST(PitchPath, KeyChangeHoldsFromItsOffset)
{
    const std::string doc = pitches_doc({60, 58, 58, 57}, "",
                                        ", \"roots\": [[0, 0], [600000, 9]], \"scales\": [[0, {\"octave_length\": 12,"
                                        " \"degrees\": [0, 2, 4, 5, 7, 9, 11]}], [600000, {\"octave_length\": 12,"
                                        " \"degrees\": [0, 2, 3, 5, 7, 8, 10]}]]");
    EXPECT_EQ(played(doc, 4, 1000000), (std::vector<int>{60, 58, 58, 57}));
}

// Key entries at the given offsets, as the document's "roots" and "scales" (or, with the
// names "root" and "scale", a sequence's own).
struct key_at {
    int64_t offset;
    double root;
    const char *degrees;
};

std::string key_changes(const char *roots, const char *scales, const std::vector<key_at> &keys)
{
    std::string r, s;
    for (const key_at &k : keys) {
        const std::string at = "[" + std::to_string(k.offset) + ", ";
        r += (r.empty() ? "" : ", ") + at + std::to_string(k.root) + "]";
        s += (s.empty() ? "" : ", ") + at + "{\"octave_length\": 12, \"degrees\": [" + k.degrees + "]}]";
    }
    return std::string(", \"") + roots + "\": [" + r + "], \"" + scales + "\": [" + s + "]";
}

const char *const kMajor = "0, 2, 4, 5, 7, 9, 11";
const char *const kMinor = "0, 2, 3, 5, 7, 8, 10";

// The document's key entries hold at track positions: a sequence that starts after a key
// change is written in the new key, and a note after several changes in the last of them.
TEST(PitchPath, DocumentKeyChangesHoldAtTrackPositions)
{
    const struct {
        const char *what;
        std::vector<key_at> keys;
        int64_t seq_offset;
        std::vector<int> pitches;
    } cases[] = {
        {"A minor, then F major from the sequence's start",
         {{0, 9, kMinor}, {4000000, 5, kMajor}},
         4000000,
         {65, 70, 69}},
        {"A minor, then F major inside the sequence",
         {{0, 9, kMinor}, {4250000, 5, kMajor}},
         4000000,
         {69, 70, 70, 65}},
        {"three changes between two notes",
         {{0, 0, kMajor}, {50000, 2, kMinor}, {100000, 9, kMinor}, {150000, 5, kMajor}},
         0,
         {60, 70, 58}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = pitches_doc(c.pitches, "", key_changes("roots", "scales", c.keys), "", c.seq_offset);
        EXPECT_EQ(played(doc, c.pitches.size(), kStep, c.seq_offset), c.pitches);
    }
}

// A sequence's own key entries count from the sequence's start: its degrees are those the
// document's entries give when they sit at the same track positions.
TEST(PitchPath, SequenceKeyChangesHoldWithinTheSequence)
{
    const std::vector<int> pitches = {69, 70, 70, 65};
    const std::string own =
        ", \"data\": {" + key_changes("root", "scale", {{0, 9, kMinor}, {250000, 5, kMajor}}).substr(2) + "}";
    engine_test::track_ptr sequence_keyed = engine_test::make_track(pitches_doc(pitches, "", "", own, 4000000));
    engine_test::track_ptr document_keyed = engine_test::make_track(
        pitches_doc(pitches, "", key_changes("roots", "scales", {{0, 9, kMinor}, {4250000, 5, kMajor}}), "", 4000000));
    ASSERT_TRUE(sequence_keyed && document_keyed);
    const int lane = TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES;
    const auto a = engine_test::lane_events(sequence_keyed.get(), lane);
    const auto b = engine_test::lane_events(document_keyed.get(), lane);
    ASSERT_EQ(a.size(), 2 * pitches.size());
    ASSERT_EQ(b.size(), a.size());
    std::vector<double> degrees_a, degrees_b;
    for (size_t k = 0; k < a.size(); ++k) {
        degrees_a.push_back(a[k].values[0].d);
        degrees_b.push_back(b[k].values[0].d);
    }
    EXPECT_EQ(degrees_a, degrees_b);
    EXPECT_NE(degrees_a[0], degrees_a[2]) << "the two 70s lie in different keys";
}

// The degrees of one block do not carry into the next: blocks without key entries around a
// block in a key of its own each get the degrees a track of that block alone gives them.
TEST(PitchPath, EachBlockKeepsItsOwnKey)
{
    const std::vector<int> pitches = {60, 62, 64, 69};
    const std::string own = ", \"data\": {" + key_changes("root", "scale", {{0, 9, kMinor}}).substr(2) + "}";
    // One performer a block, each playing the pitches from its own sequence; a sequence's
    // extra text comes from extras.
    auto blocks_doc = [&pitches](const std::vector<std::string> &extras) {
        std::string items, seqs, perfs;
        for (size_t k = 0; k < pitches.size(); ++k)
            items += std::string(k ? "," : "") + "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 250000) +
                     ", \"duration\": 200000, \"pitch\": " + std::to_string(pitches[k]) + ", \"velocity\": 100}";
        for (size_t b = 0; b < extras.size(); ++b) {
            const std::string n = "s" + std::to_string(b), sep = b ? ", " : "";
            seqs += sep + "{\"id\": \"" + n + "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000" +
                    extras[b] + ", \"items\": [" + items + "]}";
            perfs += sep + "{\"id\": \"" + n + "\", \"name\": \"" + n + "\", \"sequences\": [\"" + n +
                     "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
        }
        return "{\"name\": \"blocks\", \"tempi\": [[0, 1000000]], \"sequences\": [" + seqs + "], \"performers\": [" +
               perfs + "]}";
    };
    auto degrees = [](const tq_timeline_track *t, int performer) {
        std::vector<double> out;
        for (const auto &m : engine_test::lane_events(t, TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES + performer))
            if (m.address == "/on")
                out.push_back(m.values[0].d);
        return out;
    };
    engine_test::track_ptr plain = engine_test::make_track(blocks_doc({""}));
    engine_test::track_ptr keyed = engine_test::make_track(blocks_doc({own}));
    engine_test::track_ptr mixed = engine_test::make_track(blocks_doc({"", own, ""}));
    ASSERT_TRUE(plain && keyed && mixed);
    const std::vector<double> expect_plain = degrees(plain.get(), 0), expect_keyed = degrees(keyed.get(), 0);
    ASSERT_EQ(expect_plain.size(), pitches.size());
    ASSERT_NE(expect_plain, expect_keyed);
    EXPECT_EQ(degrees(mixed.get(), 0), expect_plain);
    EXPECT_EQ(degrees(mixed.get(), 1), expect_keyed);
    EXPECT_EQ(degrees(mixed.get(), 2), expect_plain);
}

// A scale of many notes reaches the note sinks whole, the track's and a following theme's
// alike: up to the 64 notes a scale holds, with steps that are no short decimals (they
// arrive to the six decimals of the scale's text form).
TEST(PitchPath, LongScalesReachTheSinksWhole)
{
    std::string steps;
    for (int k = 0; k < 64; ++k) {
        char number[32];
        snprintf(number, sizeof number, "%.17g", k / 3.0);
        steps += (k ? ", " : "") + std::string(number);
    }
    const std::string scale = ", \"scales\": [[0, {\"octave_length\": 22, \"degrees\": [" + steps + "]}]]";
    engine_ptr e(tembric_new());
    const int track = tembric_add_track_from_string(e.get(), pitches_doc({60}, "", scale).c_str());
    const int theme = tembric_add_track_from_string(e.get(), pitches_doc({60}, "").c_str());
    ASSERT_GE(track, 0);
    ASSERT_GE(theme, 0);
    ASSERT_EQ(tembric_set_track(e.get(), track), 0);
    ASSERT_EQ(tembric_set_theme(e.get(), theme), 0);
    tembric_start(e.get());
    for (int64_t t = kStep; t <= 5 * kStep; t += kStep)
        tembric_process(e.get(), t);
    const auto *written =
        static_cast<const tq_timeline_track_object *>(tq_timeline_array_get_ptr(&e->track->model->scales, 0));
    ASSERT_NE(written, nullptr);
    ASSERT_EQ(written->scale.length, 64);
    for (const tq_timeline_track *t : {e->track, e->theme}) {
        SCOPED_TRACE(t == e->track ? "track" : "theme");
        const auto *sink = reinterpret_cast<const tq_timeline_note_sink *>(tq_timeline_context_get_sink(t->context, 0));
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(tq_timeline_note_sink_keys_(sink)->out_scale.octave_length, 22);
        ASSERT_EQ(tq_timeline_note_sink_keys_(sink)->out_scale.length, 64);
        for (int k = 0; k < 64; ++k)
            EXPECT_NEAR(tq_timeline_note_sink_keys_(sink)->out_scale.notes[k], k / 3.0, 5e-7) << k;
    }
}

// A track in a chromatic scale spanning two octaves (24 notes) sounds every pitch as
// written.
TEST(PitchPath, TwoOctaveScalePlaysAsWritten)
{
    std::string steps;
    for (int k = 0; k < 24; ++k)
        steps += (k ? ", " : "") + std::to_string(k);
    const std::string scale = ", \"scales\": [[0, {\"octave_length\": 24, \"degrees\": [" + steps + "]}]]";
    const std::vector<int> run = every_pitch();
    EXPECT_EQ(played(pitches_doc(run, "", scale), run.size()), run);
}

// A scale written without its octave length plays as written: it is read in an octave of
// twelve semitones, where it would otherwise send every note to the root.
TEST(PitchPath, ScaleWithoutItsOctavePlaysAsWritten)
{
    const std::string minor = ", \"roots\": [[0, 9]], \"scales\": [[0, {\"degrees\": [" + std::string(kMinor) + "]}]]";
    const std::vector<int> run = every_pitch();
    EXPECT_EQ(played(pitches_doc(run, "", minor), run.size()), run);
}

// A root written as a text is read as no root (0): the track plays in C, where a root that
// is not a number sent every note to pitch 0.
TEST(PitchPath, RootWrittenAsTextPlaysAsWritten)
{
    const std::vector<int> run = every_pitch();
    EXPECT_EQ(played(pitches_doc(run, "", ", \"roots\": [[0, \"A\"]]"), run.size()), run);
}

// The workaround of old, a script that sets the note sink's key itself, still plays what
// the document writes: with the document's key (the transport sets the same) and with a
// key that only the sequence knows (no transport entries).
TEST(PitchPath, KeySetByAScriptPlaysAsWritten)
{
    const std::string script =
        ", \"scripts\": {\"key\": {\"type\": \"lua_str\", \"data\": \"return { execute = function(index, name, v)"
        " local id = R.get_engine_param('current_track')"
        " R.set_sink_param(id, 0, 'out_root', 9) R.set_sink_param(id, 0, 'out_scale', '12 0 2 3 5 7 8 10') end }\"}},"
        " \"controls\": [{\"name\": \"key\", \"script\": \"key\", \"value\": [0], \"reset\": true}]";
    const std::vector<int> run = every_pitch();
    const char *minor = "0, 2, 3, 5, 7, 8, 10";
    EXPECT_EQ(played(pitches_doc(run, "", script + key_entries("roots", "scales", 9, minor)), run.size()), run);
    const std::string sequence_key = ", \"data\": {" + key_entries("root", "scale", 9, minor).substr(2) + "}";
    EXPECT_EQ(played(pitches_doc(run, "", script, sequence_key), run.size()), run);
}

TEST(PitchPath, PercussionKeysPassUnmapped)
{
    std::vector<int> keys;
    for (int k = 35; k <= 81; ++k)
        keys.push_back(k);
    EXPECT_EQ(played(pitches_doc(keys, ", \"percussion\": true"), keys.size()), keys);
}

} // namespace
