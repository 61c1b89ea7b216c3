// What the host hears against what the document writes: the pitches that reach the sampler
// ("/noteon" in the process queue) for the keys a performer's notes write.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"

namespace {

using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

// A document of one performer playing the pitches one after the other, a quarter beat
// apart, through a note block; perf_extra is spliced into the performer, seq_extra into the
// sequence and doc_extra into the document.
std::string pitches_doc(const std::vector<int> &pitches, const std::string &perf_extra,
                        const std::string &doc_extra = "", const std::string &seq_extra = "")
{
    std::string items;
    for (size_t k = 0; k < pitches.size(); ++k) {
        if (k)
            items += ",";
        items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 250000) +
                 ", \"duration\": 200000, \"pitch\": " + std::to_string(pitches[k]) + ", \"velocity\": 100}";
    }
    return "{\"name\": \"pitches\", \"tempi\": [[0, 1000000]]" + doc_extra +
           ", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 64000000" +
           seq_extra + ", \"items\": [" + items +
           "]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"]" +
           perf_extra + ", \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}]}";
}

// The pitches of every "/noteon" the engine sends while the document plays for its notes,
// processed in steps of step microseconds (a tenth of a beat by default).
std::vector<int> played(const std::string &doc, size_t notes, int64_t step = kStep)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), doc.c_str());
    EXPECT_GE(id, 0);
    EXPECT_EQ(tembric_set_track(e.get(), id), 0);
    tembric_start(e.get());
    std::vector<int> out;
    const int64_t end = (int64_t)notes * 250000 + 1000000;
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
