// Helpers of the engine tests: models read from inline documents, tracks and engines that
// release themselves, and the decoded events of a track's lanes.
#ifndef TQ_TESTS_ENGINE_ENGINE_UTIL_H
#define TQ_TESTS_ENGINE_ENGINE_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/track.h"
#include "model/track_reader.h"
#include "tembric.h"
#include "timeline/context_util.h"
#include "timeline/lane.h"

namespace engine_test {

using ctx_test::msg;

// A model read from text, on the heap as a track expects; NULL (and a failure) when the
// text does not read.
inline tq_timeline_track_model *read_model(const std::string &json)
{
    auto *m = static_cast<tq_timeline_track_model *>(calloc(1, sizeof(tq_timeline_track_model)));
    EXPECT_EQ(tq_timeline_track_model_init(m), 0);
    const int r = tq_timeline_track_model_read_string(m, json.c_str());
    EXPECT_GE(r, 0) << json;
    if (r < 0) {
        tq_timeline_track_model_deinit(m);
        free(m);
        return nullptr;
    }
    return m;
}

inline void free_model(tq_timeline_track_model *m)
{
    tq_timeline_track_model_deinit(m);
    free(m);
}

struct track_deleter {
    void operator()(tq_timeline_track *t) const
    {
        tq_timeline_track_deinit(t);
        free(t);
    }
};
using track_ptr = std::unique_ptr<tq_timeline_track, track_deleter>;

// A track built from the document (outside any engine unless one is given).
inline track_ptr make_track(const std::string &json, tembric_engine *engine = nullptr)
{
    tq_timeline_track_model *m = read_model(json);
    if (!m)
        return nullptr;
    auto *t = static_cast<tq_timeline_track *>(calloc(1, sizeof(tq_timeline_track)));
    t->engine = engine;
    const int r = tq_timeline_track_init(t, m);
    EXPECT_EQ(r, 0);
    if (r < 0) {
        free_model(m);
        free(t);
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

}  // namespace engine_test

#endif
