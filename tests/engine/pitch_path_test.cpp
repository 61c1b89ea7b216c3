// What the host hears against what the document writes: the pitches that reach the sampler
// ("/noteon" in the process queue) for the keys a performer's notes write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"

namespace {

using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

// A document of one performer playing the pitches one after the other, a quarter beat
// apart, through a note block; perf_extra is spliced into the performer.
std::string pitches_doc(const std::vector<int> &pitches, const std::string &perf_extra)
{
    std::string items;
    for (size_t k = 0; k < pitches.size(); ++k) {
        if (k)
            items += ",";
        items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 250000) +
                 ", \"duration\": 200000, \"pitch\": " + std::to_string(pitches[k]) + ", \"velocity\": 100}";
    }
    return "{\"name\": \"pitches\", \"tempi\": [[0, 1000000]],"
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 64000000,"
           " \"items\": [" +
           items +
           "]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"]" +
           perf_extra + ", \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}]}";
}

// The pitches of every "/noteon" the engine sends while the document plays for its notes.
std::vector<int> played(const std::string &doc, size_t notes)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), doc.c_str());
    EXPECT_GE(id, 0);
    EXPECT_EQ(tembric_set_track(e.get(), id), 0);
    tembric_start(e.get());
    std::vector<int> out;
    const int64_t end = (int64_t)notes * 250000 + 1000000;
    for (int64_t t = kStep; t <= end; t += kStep) {
        tembric_process(e.get(), t);
        for (const auto &m : engine_test::drain_queue(&e->process_queue))
            if (m.address == "/noteon")
                out.push_back((int)m.values[3].f);
    }
    return out;
}

TEST(PitchPath, PercussionKeysPassUnmapped)
{
    std::vector<int> keys;
    for (int k = 35; k <= 81; ++k)
        keys.push_back(k);
    EXPECT_EQ(played(pitches_doc(keys, ", \"percussion\": true"), keys.size()), keys);
}

} // namespace
