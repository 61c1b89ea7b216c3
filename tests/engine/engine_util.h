// Helpers of the engine tests: models read from inline documents, tracks and engines that
// release themselves, and the decoded events of a track's lanes.
#ifndef TQ_TESTS_ENGINE_ENGINE_UTIL_H
#define TQ_TESTS_ENGINE_ENGINE_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/table.h"
#include "model/track_reader.h"
#include "tembric.h"
#include "timeline/context_util.h"
#include "timeline/lane.h"
#include "timeline/osc.h"

namespace engine_test {

using ctx_test::msg;

// A model read from text, made as a track expects; NULL (and a failure) when the text does
// not read.
inline tq_timeline_track_model *read_model(const std::string &json)
{
    int status = 0;
    tq_timeline_track_model *m = tq_timeline_track_model_new(&status);
    EXPECT_NE(m, nullptr) << status;
    if (!m)
        return nullptr;
    const int r = tq_timeline_track_model_read_string(m, json.c_str());
    EXPECT_GE(r, 0) << json;
    if (r < 0) {
        tq_timeline_track_model_free(m);
        return nullptr;
    }
    return m;
}

inline void free_model(tq_timeline_track_model *m)
{
    tq_timeline_track_model_free(m);
}

struct track_deleter {
    void operator()(tq_timeline_track *t) const
    {
        tq_timeline_track_deinit(t);
        tembric_track_release_(t);
    }
};
using track_ptr = std::unique_ptr<tq_timeline_track, track_deleter>;

// A track built from the document (outside any engine unless one is given).
inline track_ptr make_track(const std::string &json, tembric_engine *engine = nullptr)
{
    tq_timeline_track_model *m = read_model(json);
    if (!m)
        return nullptr;
    // The engine's own record: it releases placed tracks as its own.
    tq_timeline_track *t = tembric_track_alloc_();
    t->engine = engine;
    const int r = tq_timeline_track_init(t, m);
    EXPECT_EQ(r, 0);
    if (r < 0) {
        free_model(m);
        tembric_track_release_(t);
        return nullptr;
    }
    return track_ptr(t);
}

struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};
using engine_ptr = std::unique_ptr<tembric_engine, engine_deleter>;

// Puts a built track into the engine's slot for id, as adding a track does.
inline tq_timeline_track *place(tembric_engine *engine, track_ptr track, int id)
{
    tq_timeline_track *t = track.release();
    t->id = id;
    t->engine_clock = &engine->clock;
    engine->tracks[id & (TEMBRIC_MAX_TRACKS - 1)] = t;
    engine->count++;
    return t;
}

// Makes the track id current and starts it: the started engine most tests play in. False
// (with a failure) when the id is no track or the role cannot be given.
inline bool play_as_track(tembric_engine *engine, int id)
{
    EXPECT_GE(id, 0);
    const int r = tembric_set_track(engine, id);
    EXPECT_EQ(r, 0);
    if (id < 0 || r != 0)
        return false;
    tembric_start(engine);
    return true;
}

// The decoded events of lane k in sequence order.
inline std::vector<msg> lane_events(const tq_timeline_track *t, int k)
{
    std::vector<msg> out;
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(t->context, k);
    EXPECT_NE(lane, nullptr);
    if (!lane || !lane->sequence)
        return out;
    for (int i = 0; i < lane->sequence->num_events; ++i)
        out.push_back(ctx_test::decode(lane->sequence->events[i]));
    return out;
}

// Everything waiting in an engine queue, decoded, the queue emptied.
inline std::vector<msg> drain_queue(tq_timeline_event_queue *q)
{
    std::vector<msg> out;
    tq_timeline_event e;
    while (tq_timeline_event_queue_poll_raw(q, 1, &e) == 1) {
        out.push_back(ctx_test::decode(e));
        tq_timeline_event_deinit(&e);
    }
    return out;
}

// Pushes an OSC message for the engine itself (its input queue), as a host push does.
inline void push_engine(tembric_engine *engine, int64_t time, const char *address, const char *tags,
                        const std::vector<tq_timeline_osc_value> &values = {})
{
    tq_timeline_event e = ctx_test::osc_event(time, address, tags, values);
    EXPECT_EQ(tq_timeline_event_queue_push_raw(&engine->input_queue, 1, &e), 1);
    tq_timeline_event_deinit(&e);
}

// Schedules a call of function (no arguments) of the track's script at the next multiple of
// quantum, as the script row does: one pending call per script name.
inline void schedule_call(tembric_engine *engine, const tq_timeline_track *track, const char *script,
                          const char *function, int64_t quantum)
{
    tembric_scheduled_call call{};
    call.pending = 1;
    call.script_id = tq_timeline_strtable_get(&track->script_names, script, (int)strlen(script));
    call.track_id = track->id;
    snprintf(call.function, sizeof call.function, "%s", function);
    call.quantum = quantum;
    call.size = tq_timeline_osc_message_encode(call.message, sizeof call.message, "/", 1, "", 0, nullptr, nullptr);
    ASSERT_GT(call.size, 0);
    ASSERT_GE(tq_timeline_table_set(&engine->scheduled_calls, 0, script, (int)strlen(script), &call), 0);
}

// A document of one performer playing the notes (offset, duration in microbeats) through a
// note block on channel c0, whose sampler plays asset "kit"; more channels or media may be
// spliced in through extra (members of "audio") and media.
inline std::string note_doc(const std::vector<std::pair<int64_t, int64_t>> &notes, const std::string &extra = "",
                            const std::string &media = "", int64_t duration = 16000000)
{
    std::string items;
    for (const auto &n : notes) {
        if (!items.empty())
            items += ",";
        items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(n.first) +
                 ", \"duration\": " + std::to_string(n.second) + ", \"pitch\": 69, \"velocity\": 127}";
    }
    return "{\"name\": \"notes\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}" +
           media +
           "],"
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": " +
           std::to_string(duration) + ", \"items\": [" + items +
           "]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
           " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
           " \"audio\": {\"channels\": [{\"id\": \"c0\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}]" +
           extra + "}}";
}

// Adds the document and delivers an instrument to its "kit": a square wave, so that the
// first sample of a note is already loud. The track id.
inline int add_with_kit(tembric_engine *engine, const std::string &doc)
{
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    EXPECT_GE(id, 0) << doc;
    const char sfz[] = "<region> sample=*square";
    EXPECT_EQ(tembric_set_asset_data(engine, id, "kit", "sfz", sfz, (int)sizeof sfz - 1), 0);
    return id;
}

// A track that exercises the whole render path: n performers, each playing repeated notes
// through a note block on its own sampler channel (asset "kit") with a send to a plate
// reverb on aux "r", and one performer playing the audio asset "loop" (a file item) on
// channel "f"; a jump marker loops the first 4 s, which also seeks the file player.
inline std::string mixed_doc(int performers)
{
    std::string media =
        "{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}},"
        " {\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}";
    std::string sequences, perf, channels, rows;
    for (int p = 0; p < performers; ++p) {
        std::string items;
        for (int k = 0; k < 16; ++k) {
            if (k)
                items += ",";
            items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 250000 + p * 7000) +
                     ", \"duration\": 200000, \"pitch\": " + std::to_string(48 + (p * 5 + k) % 36) +
                     ", \"velocity\": 100}";
        }
        const std::string n = std::to_string(p);
        sequences += "{\"id\": \"s" + n +
                     "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000,"
                     " \"items\": [" +
                     items + "]},";
        perf += "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" + n +
                "\"],"
                " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]},";
        channels += "{\"id\": \"c" + n +
                    "\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}],"
                    " \"sends\": [{\"aux\": \"r\"}]},";
        rows += "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + n + "\"]},";
    }
    sequences +=
        "{\"id\": \"a\", \"type\": \"audio_source\", \"offset\": 0, \"items\": [{\"type\": \"audio_source\","
        " \"id\": \"loop\", \"offset\": 0, \"duration\": 3000000}]}";
    perf +=
        "{\"id\": \"f\", \"name\": \"f\", \"sequences\": [\"a\"], \"b\": {\"k\": {\"type\": \"audio\"}},"
        " \"graph\": [{\"value\": [\"b\", \"k\"]}]}";
    channels += "{\"id\": \"f\", \"plugins\": [{\"name\": \"playbuf\", \"id\": \"loop\"}]}";
    rows += "{\"performer\": \"f\", \"channels\": [\"f\"]}";
    return "{\"name\": \"mixed\", \"tempi\": [[0, 1000000]], \"media\": [" + media +
           "],"
           " \"sequences\": [" +
           sequences + "], \"performers\": [" + perf +
           "],"
           " \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000,"
           " \"data\": {\"offset\": 0}}],"
           " \"instrumentation\": [" +
           rows +
           "],"
           " \"audio\": {\"channels\": [" +
           channels +
           "],"
           " \"aux_channels\": [{\"id\": \"r\", \"plugins\": [{\"name\": \"tembric_reverb\"}]}]}}";
}

// Adds mixed_doc and delivers its instrument and its audio file (wav, the bytes of a WAV).
inline int add_mixed(tembric_engine *engine, int performers, const std::vector<char> &wav)
{
    const int id = add_with_kit(engine, mixed_doc(performers));
    EXPECT_EQ(tembric_set_asset_data(engine, id, "loop", "audio", wav.data(), (int)wav.size()), 0);
    return id;
}

} // namespace engine_test

#endif
