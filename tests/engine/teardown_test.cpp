// Taking a track down costs about what unmapping its memory costs: a few system calls for the
// whole graph, however many channels, samplers and sends it holds, and what it held leaves the
// process. Emptying pages costs each call a flush of the address translations of every core
// the process ran on, which on a virtual machine is dear: a call per record made a host's
// engine take seconds to go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tembric.h"
#include "tests/engine/alloc_util.h"
#include "tests/unmap_calls_util.h"

// Under the address, thread and memory sanitizers resident memory is mostly their own (the
// shadow of every page written, freed blocks held back), which a removal does not give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_TEARDOWN_RESIDENT_OWN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TQ_TEARDOWN_RESIDENT_OWN 0
#endif
#endif
#ifndef TQ_TEARDOWN_RESIDENT_OWN
#define TQ_TEARDOWN_RESIDENT_OWN 1
#endif

namespace {

constexpr int kFrames = 512;

// channels sampler channels, the first sends of them feeding reverbs aux channels; one
// performer plays a note on the first.
std::string graph_doc(int channels, int reverbs, int sends)
{
    std::string chans, aux;
    for (int i = 0; i < channels; ++i) {
        chans += std::string(i ? "," : "") + "{\"id\":\"c" + std::to_string(i) +
                 "\",\"plugins\":[{\"name\":\"sfizz\",\"id\":\"inst\"}]";
        if (i < sends)
            chans += ",\"sends\":[{\"aux\":\"a" + std::to_string(i % reverbs) + "\",\"volume\":-6}]";
        chans += "}";
    }
    for (int a = 0; a < reverbs; ++a)
        aux += std::string(a ? "," : "") + "{\"id\":\"a" + std::to_string(a) +
               "\",\"plugins\":[{\"name\":\"tembric_reverb\"}]}";
    return "{\"id\":\"g\",\"name\":\"G\",\"tempi\":[[0,2000000]],"
           "\"sequences\":[{\"id\":\"s\",\"type\":\"midi_note\",\"offset\":0,\"duration\":4000000,"
           "\"items\":[{\"type\":\"midi_note\",\"offset\":0,\"duration\":1000000,\"pitch\":60,\"velocity\":100}]}],"
           "\"performers\":[{\"id\":\"p\",\"name\":\"P\",\"sequences\":[\"s\"],\"blocks\":{\"n\":{\"type\":\"note\"}},"
           "\"graph\":[{\"value\":[\"blocks\",\"n\"]}]}],"
           "\"media\":[{\"id\":\"inst\",\"type\":\"sfz\",\"data\":{\"uri\":\"inst.sfz\"}}],"
           "\"audio\":{\"channels\":[" +
           chans + "],\"aux_channels\":[" + aux +
           "]},"
           "\"instrumentation\":[{\"performer\":\"p\",\"channels\":[\"c0\"]}]}";
}

tembric_engine *new_engine()
{
    tembric_engine *e = tembric_new();
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), 48000.0);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kFrames);
    return e;
}

// Adds the document as a host does before a game session: the instrument delivered, the track
// given the role once and played a few blocks, which brings its graph into memory.
int add_played(tembric_engine *e, const std::string &doc)
{
    const int id = tembric_add_track_from_string(e, doc.c_str());
    if (id < 0)
        return id;
    const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
    EXPECT_EQ(tembric_set_asset_data(e, id, "inst", "sfz", sfz, (int)sizeof sfz - 1), 0);
    EXPECT_EQ(tembric_set_track(e, id), 0);
    tembric_start(e);
    std::vector<float> l(kFrames), r(kFrames);
    float *bufs[2] = {l.data(), r.data()};
    for (int k = 0; k < 4; ++k) {
        tembric_process(e, -1);
        EXPECT_EQ(tembric_render_planar(e, kFrames, 2, bufs, 48000.0), 0);
    }
    EXPECT_EQ(tembric_unset_track(e), 0);
    return id;
}

// The calls that a removal and an engine's release make do not grow with the records a track
// holds (before, each record cost a call of its own: 15, 178 and 618 for these graphs), and
// the memory of the track removed leaves the process all the same.
TEST(Teardown, AFewSystemCallsWhateverTheGraph)
{
    if (!TQ_UNMAP_CALLS_COUNTED)
        GTEST_SKIP() << "the calls are counted on Linux only";
    tembric_set_log_level(TEMBRIC_LOG_ERROR);
    constexpr int kTracks = 4, kCallsPerTrack = 16;
    const struct row {
        int channels, reverbs, sends;
    } rows[] = {{1, 1, 1}, {64, 4, 32}, {224, 16, 128}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.channels) + " channels");
        const std::string doc = graph_doc(r.channels, r.reverbs, r.sends);
        tembric_engine *e = new_engine();
        const long before = alloc_test::resident_bytes();
        int ids[kTracks];
        for (int &id : ids)
            ASSERT_GE(id = add_played(e, doc), 0);
        const long loaded = alloc_test::resident_bytes();
        const int removal = unmap_calls::during([&] { EXPECT_EQ(tembric_remove_track(e, ids[0]), 0); });
        const long removed = alloc_test::resident_bytes();
        const int release = unmap_calls::during([&] { tembric_free(e); });
        EXPECT_LE(removal, kCallsPerTrack);
        EXPECT_LE(release, (kTracks - 1) * kCallsPerTrack);
        // Most of what one track brought in goes with it: its graph's pages, not the
        // allocator's blocks, which it may keep for the next load.
        if (TQ_TEARDOWN_RESIDENT_OWN && r.channels >= 64 && before > 0) {
            EXPECT_GE(loaded - removed, (loaded - before) / kTracks * 3 / 4)
                << "resident " << before << " -> " << loaded << " -> " << removed;
        }
    }
}

} // namespace
