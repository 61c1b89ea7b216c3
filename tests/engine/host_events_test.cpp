/*
 * Tests the engine's host-facing C calls. These cover pushing OSC bytes to the engine or to one
 * track, reading notices in poll spans, resets while a span is open, a polling thread racing
 * resets, parameter access, the error codes for bad arguments, and OSC encoding. Each fixture test
 * gets a fresh engine holding one track built from kDoc. Results are checked through the public
 * calls and also by draining the engine's internal queues directly with drain_queue. Polling
 * follows one order: poll_begin opens a span and returns its count, poll and poll_struct read by
 * index inside it, and poll_end releases events from its front.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "support.h"
#include "timeline/context_util.h"

namespace {

using ctx_test::decode;
using ctx_test::msg;
using ctx_test::osc_bytes;
using ctx_test::vi;
using ctx_test::vs;
using engine_test::drain_queue;
using engine_test::engine_ptr;

// A minimal document with one empty midi_note sequence and no performers; it is enough for a track
// that can be set, started and stopped, each stop leaving a notice.
const char kDoc[] =
    "{\"name\": \"t\", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 4000000}]}";

struct host_fixture : ::testing::Test {
    engine_ptr engine{tembric_new()};
    int id = -1;

    void SetUp() override
    {
        ASSERT_NE(engine, nullptr);
        // A second kDoc track added in a test gets a different id, so id can serve as theme while
        // the other plays as track.
        id = tembric_add_track_from_string(engine.get(), kDoc);
        ASSERT_GE(id, 0);
    }

    // target -1 queues to the engine's input queue and a track id to that track's input queue. The
    // result is the number of bytes taken or a negative error.
    int push(int target, int64_t time, const std::vector<uint8_t> &bytes)
    {
        return tembric_event_push(engine.get(), target, time, reinterpret_cast<const char *>(bytes.data()),
                                  (int)bytes.size());
    }

    // The decoded messages of the span, as the host sees them through one filter.
    std::vector<std::string> poll_addresses(int filter)
    {
        std::vector<std::string> out;
        // The span stays open after this returns; callers close it with tembric_event_poll_end,
        // which also decides how many events are released.
        const int n = tembric_event_poll_begin(engine.get());
        for (int i = 0; i < n; ++i) {
            int size = 0;
            // An event the filter excludes reads as nullptr and is skipped, so only matching
            // events appear in the result.
            const char *bytes = tembric_event_poll(engine.get(), filter, i, &size);
            // The std::string stops at the first NUL byte, which ends the OSC address, so only the
            // address is kept.
            if (bytes)
                out.emplace_back(bytes); // the address leads the message
        }
        return out;
    }
};

TEST_F(host_fixture, EngineInputTakesOscAndRefusesTheRest)
{
    // For the engine queue the push time becomes the offset, with no duration, priority 0 and no
    // lane or sink (-1).
    const std::vector<uint8_t> status = osc_bytes("/status", "si", {vs("tr"), vi(1)});
    EXPECT_EQ(push(-1, 2500000, status), (int)status.size());
    const std::vector<msg> queued = drain_queue(&engine->input_queue);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].address, "/status");
    EXPECT_EQ(queued[0].str(0), "tr");
    EXPECT_EQ(queued[0].offset, 2500000);
    EXPECT_EQ(queued[0].duration, 0);
    EXPECT_EQ(queued[0].priority, 0);
    EXPECT_EQ(queued[0].lane_index, -1);
    EXPECT_EQ(queued[0].sink_index, -1);

    // Bytes that make no message are refused, logged, and nothing waits.
    test_support::log_capture logs;
    // Three bytes are too short to hold an OSC address and type tag, so decoding fails.
    const std::vector<uint8_t> junk = {'/', 'a', 'b'};
    EXPECT_LT(push(-1, 0, junk), 0);
    // An empty buffer is refused with the size error in particular, not a generic one.
    EXPECT_EQ(tembric_event_push(engine.get(), -1, 0, "", 0), TQ_TIMELINE_ERR_OSC_SIZE);
    EXPECT_TRUE(logs.contains("Invalid OSC event"));
    EXPECT_TRUE(drain_queue(&engine->input_queue).empty());
}

TEST_F(host_fixture, EngineInputHoldsCapacityLessOne)
{
    const std::vector<uint8_t> m = osc_bytes("/status", "si", {vs("tr"), vi(0)});
    // Exactly TEMBRIC_QUEUE_CAPACITY - 1 pushes fit; the next one is refused with
    // TQ_TIMELINE_ERR_FULL and logged, and the earlier ones all stay.
    for (int k = 0; k < TEMBRIC_QUEUE_CAPACITY - 1; ++k)
        ASSERT_EQ(push(-1, k, m), (int)m.size()) << k;
    test_support::log_capture logs;
    EXPECT_EQ(push(-1, 0, m), TQ_TIMELINE_ERR_FULL);
    EXPECT_TRUE(logs.contains("Tembric input queue full."));
    EXPECT_EQ(drain_queue(&engine->input_queue).size(), (size_t)TEMBRIC_QUEUE_CAPACITY - 1);
}

TEST_F(host_fixture, TrackInputGetsTheMessageAtItsBeat)
{
    const std::vector<uint8_t> m = osc_bytes("/lane/status", "ii", {vi(8), vi(2)});
    // A track's queue keeps the time as offset but gives priority -100, unlike the engine queue's
    // 0.
    EXPECT_EQ(push(id, 3000000, m), (int)m.size());
    const std::vector<msg> queued = drain_queue(&tembric_find_track_(engine.get(), id)->context->in_queue);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].address, "/lane/status");
    EXPECT_EQ(queued[0].offset, 3000000);
    EXPECT_EQ(queued[0].priority, -100);
    // The fixture added only one track, so id + 1 names none; the refused push must not fall back
    // to the engine queue.
    EXPECT_EQ(push(id + 1, 0, m), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_TRUE(drain_queue(&engine->input_queue).empty());
}

// After a theme stops the host finds its notice with the theme filter only.
TEST_F(host_fixture, PollFiltersByRole)
{
    const int track = tembric_add_track_from_string(engine.get(), kDoc);
    ASSERT_EQ(tembric_set_theme(engine.get(), id), 0);
    ASSERT_EQ(tembric_set_track(engine.get(), track), 0);
    tembric_start(engine.get());
    // This discards the notices made by the start, so the only thing left to poll is the notice
    // from unset_theme.
    drain_queue(&engine->process_queue);
    ASSERT_EQ(tembric_unset_theme(engine.get()), 0);

    // Filter 0 matches nothing here, 1 matches the theme notice and -1 matches everything.
    // poll_end with 0 releases nothing, so the same notice is seen by each span.
    EXPECT_EQ(poll_addresses(0), std::vector<std::string>{});
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 0), 0);
    EXPECT_EQ(poll_addresses(1), std::vector<std::string>{"/theme/stopped"});
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 0), 0);
    EXPECT_EQ(poll_addresses(-1), std::vector<std::string>{"/theme/stopped"});

    const tembric_event *e = tembric_event_poll_struct(engine.get(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tembric_evstruct_get_type(e), (uint32_t)TEMBRIC_EVENT_TYPE_OSC);
    EXPECT_TRUE(tembric_evstruct_get_is_theme(e));
    // The theme notice has no output (-1) and carries the same -100 priority as track input.
    EXPECT_EQ(tembric_evstruct_get_output_index(e), -1);
    EXPECT_EQ(tembric_evstruct_get_priority(e), -100);
    EXPECT_EQ(tembric_evstruct_get_offset(e), e->offset);
    EXPECT_EQ(tembric_evstruct_get_duration(e), 0);
    EXPECT_EQ(tembric_evstruct_get_lane_index(e), e->lane_index);
    EXPECT_EQ(tembric_evstruct_get_sink_index(e), e->sink_index);

    // Set to -1 so the reads below prove that a failed read leaves size untouched.
    int size = -1;
    EXPECT_EQ(tembric_event_poll(engine.get(), -1, 1, &size), nullptr); // at the count
    EXPECT_EQ(tembric_event_poll(engine.get(), -1, -1, &size), nullptr);
    EXPECT_EQ(tembric_event_poll_struct(engine.get(), 1), nullptr);
    EXPECT_EQ(tembric_event_poll_struct(engine.get(), -1), nullptr);
    EXPECT_EQ(size, -1);
    // Asking to release 5 releases only the one event the span holds, and returns that count.
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 5), 1); // no more than the span holds
    EXPECT_EQ(tembric_event_poll_begin(engine.get()), 0);
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 1), 0);
    // Outside a span nothing is readable.
    EXPECT_EQ(tembric_event_poll(engine.get(), -1, 0, nullptr), nullptr);
}

// A reset while the host reads keeps what it was handed until the span ends; then the
// events from before the reset are gone and those after it stay.
TEST_F(host_fixture, ResetDuringPollKeepsTheSpanValid)
{
    // Each set, start and unset cycle leaves one /track/stopped notice, so two are waiting when
    // the span opens.
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    ASSERT_EQ(tembric_unset_track(engine.get()), 0);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    ASSERT_EQ(tembric_unset_track(engine.get()), 0);

    ASSERT_EQ(tembric_event_poll_begin(engine.get()), 2);
    int size = 0;
    const char *first = tembric_event_poll(engine.get(), -1, 0, &size);
    ASSERT_NE(first, nullptr);
    const std::string before(first, (size_t)size);
    // With the span open the reset cannot free the events already handed out, so first must keep
    // pointing at the same bytes.
    tembric_reset(engine.get());
    // A notice made after the reset, while the span is still open.
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    ASSERT_EQ(tembric_unset_track(engine.get()), 0);
    EXPECT_EQ(std::string(first, (size_t)size), before);
    // Index 1 of the open span still reads a notice from before the reset.
    EXPECT_STREQ(tembric_event_poll(engine.get(), -1, 1, nullptr), "/track/stopped");
    // Closing the span releases one event and completes the reset, which drops the other pre-reset
    // notice. Only the notice made after the reset remains.
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 1), 1);

    EXPECT_EQ(poll_addresses(-1), std::vector<std::string>{"/track/stopped"});
    EXPECT_EQ(tembric_event_poll_end(engine.get(), 1), 1);
    // Without an open span a reset empties the queue at once.
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    ASSERT_EQ(tembric_unset_track(engine.get()), 0);
    tembric_reset(engine.get());
    // No span is open here, so the reset empties the queue at once.
    EXPECT_TRUE(drain_queue(&engine->process_queue).empty());
}

// The host polls on its own thread while the control thread makes notices and resets the
// engine: every byte the poller reads belongs to a live event, and the notice made after
// the last reset arrives.
TEST_F(host_fixture, PollingThreadAndResets)
{
    std::atomic<bool> done{false};
    int seen = 0;
    bool intact = true;
    std::thread poller([&] {
        for (;;) {
            // done is read before the span opens. An empty span seen after that read therefore
            // means every notice stored before the release has already been polled.
            const bool last = done.load(std::memory_order_acquire);
            const int n = tembric_event_poll_begin(engine.get());
            for (int i = 0; i < n; ++i) {
                int size = 0;
                const char *bytes = tembric_event_poll(engine.get(), -1, i, &size);
                // intact and seen are written only by the poller and read by the main thread after
                // join, which orders the accesses.
                intact &= bytes != nullptr && size > 0 && std::strcmp(bytes, "/track/stopped") == 0;
            }
            // seen counts what the poller released; notices dropped by a reset are never counted.
            seen += tembric_event_poll_end(engine.get(), n);
            if (last && n == 0)
                return;
            std::this_thread::yield();
        }
    });
    for (int k = 0; k < 300; ++k) {
        ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
        tembric_start(engine.get());
        ASSERT_EQ(tembric_unset_track(engine.get()), 0);
        // Resets run on k = 0, 3, …, 297 and may drop notices not yet polled. No reset follows the
        // notice from k = 299, so at least one notice must arrive, and at most 300 can.
        if (k % 3 == 0)
            tembric_reset(engine.get());
    }
    done.store(true, std::memory_order_release);
    poller.join();
    EXPECT_TRUE(intact);
    EXPECT_GE(seen, 1);
    EXPECT_LE(seen, 300);
}

TEST_F(host_fixture, InternalPollCopiesAndReleases)
{
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    ASSERT_EQ(tembric_unset_track(engine.get()), 0);
    tq_timeline_event out[4];
    // A maximum of 0 copies nothing and leaves the notice queued for the next call.
    EXPECT_EQ(tembric_engine_events_poll(engine.get(), 0, out), 0);
    ASSERT_EQ(tembric_engine_events_poll(engine.get(), 4, out), 1);
    EXPECT_EQ(decode(out[0]).address, "/track/stopped");
    // The copy in out[0] owns its data and is freed here. The queue already released the event, so
    // the next poll returns 0.
    tq_timeline_event_deinit(&out[0]);
    EXPECT_EQ(tembric_engine_events_poll(engine.get(), 4, out), 0);
}

TEST_F(host_fixture, ParametersOfEngineAndTrack)
{
    tembric_engine *e = engine.get();
    EXPECT_STREQ(tembric_get_param_name(e, -1, 0), "sample_rate");
    EXPECT_EQ(tembric_get_num_params(e, -1), TEMBRIC_NUM_PARAMS);
    EXPECT_EQ(tembric_get_num_params(e, id), TQ_TIMELINE_TRACK_NUM_PARAMS);
    // Index 7 of the engine's parameters is lookahead, as the lookup by name on the next lines
    // confirms.
    EXPECT_EQ(tembric_set_param_int(e, -1, 7, 50000), 0);
    EXPECT_EQ(e->lookahead, 50000);
    int64_t v = 0;
    // A negative id other than -1 also addresses the engine's parameters.
    EXPECT_EQ(tembric_get_param_int(e, -5, tembric_find_param(e, -5, "lookahead"), &v), 0);
    EXPECT_EQ(v, 50000);
    EXPECT_EQ(tembric_get_param_type(e, -1, 0), TEMBRIC_PARAM_TYPE_FLOAT);

    const int bpm = tembric_find_param(e, id, "bpm");
    EXPECT_EQ(bpm, TQ_TIMELINE_TRACK_PARAM_BPM);
    const int name = tembric_find_param(e, id, "name");
    // The string setter returns a value of at least zero on success rather than exactly 0.
    EXPECT_GE(tembric_set_param_string(e, id, name, "renamed"), 0);
    char buf[64] = {};
    EXPECT_GE(tembric_get_param_string(e, id, name, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "renamed");
    // A name longer than 1024 characters is compared on its first 1024 only.
    const std::string long_name = "bpm" + std::string(2000, 'x');
    // The name begins with "bpm" but still names no parameter.
    EXPECT_EQ(tembric_find_param(e, id, long_name.c_str()), TQ_TIMELINE_ERR_NOT_FOUND);
    double f = 0.0;
    // The track gain here is one of the engine's own parameters, reached with id -1.
    EXPECT_EQ(tembric_set_param_float(e, -1, TEMBRIC_PARAM_TRACK_GAIN, 0.5), 0);
    EXPECT_EQ(tembric_get_param_float(e, -1, TEMBRIC_PARAM_TRACK_GAIN, &f), 0);
    EXPECT_DOUBLE_EQ(f, 0.5);
    bool b = true;
    EXPECT_EQ(tembric_set_param_bool(e, id, TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED, false), 0);
    EXPECT_EQ(tembric_get_param_bool(e, id, TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED, &b), 0);
    EXPECT_FALSE(b);
    // Parameter 0 is the float sample_rate, so triggering it fails on value type.
    EXPECT_EQ(tembric_param_trig(e, -1, 0), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(tembric_get_param_name(e, -1, TEMBRIC_NUM_PARAMS), nullptr);
    // The current time can be read but not set.
    EXPECT_EQ(tembric_set_param_int(e, -1, TEMBRIC_PARAM_CURRENT_TIME, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
}

// One rule for what the host gets wrong: a nullptr engine, pointer or negative size gives
// -20 (nullptr or "" for getters of text), and an id that names no track -3 ("").
TEST_F(host_fixture, BadPointersAndIds)
{
    tembric_engine *e = engine.get();
    // stale is never a valid id: it lies TEMBRIC_MAX_TRACKS past the only track.
    const int stale = id + TEMBRIC_MAX_TRACKS;
    char buf[8];
    int64_t v = 0;
    const std::vector<uint8_t> m = osc_bytes("/x", "i", {vi(1)});
    const char *bytes = reinterpret_cast<const char *>(m.data());
    // Every call runs once, in order, while the array is initialised; the loop below only compares
    // the stored results.
    struct {
        const char *what;
        int got;
        int want;
    } cases[] = {
        {"push NULL engine", tembric_event_push(nullptr, -1, 0, bytes, (int)m.size()), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"push NULL data", tembric_event_push(e, -1, 0, nullptr, 4), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"push NULL data, size 0", tembric_event_push(e, id, 0, nullptr, 0), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"push negative size", tembric_event_push(e, -1, 0, bytes, -1), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"push negative size to track", tembric_event_push(e, id, 0, bytes, -4), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"poll_begin NULL", tembric_event_poll_begin(nullptr), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"poll_end NULL", tembric_event_poll_end(nullptr, 1), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"num_params NULL", tembric_get_num_params(nullptr, -1), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"num_params stale", tembric_get_num_params(e, stale), TQ_TIMELINE_ERR_NOT_FOUND},
        {"param_type stale", tembric_get_param_type(e, stale, 0), TQ_TIMELINE_ERR_NOT_FOUND},
        {"find_param NULL name", tembric_find_param(e, -1, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"find_param stale", tembric_find_param(e, stale, "bpm"), TQ_TIMELINE_ERR_NOT_FOUND},
        {"get_param_int stale", tembric_get_param_int(e, stale, 0, &v), TQ_TIMELINE_ERR_NOT_FOUND},
        {"set_param_int NULL", tembric_set_param_int(nullptr, -1, 7, 1), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"get_param_string NULL buffer", tembric_get_param_string(e, -1, 0, nullptr, 8), TQ_TIMELINE_ERR_INVALID_VALUE},
        {"get_param_string stale", tembric_get_param_string(e, stale, 0, buf, sizeof buf), TQ_TIMELINE_ERR_NOT_FOUND},
        {"set_param_string NULL text", tembric_set_param_string(e, id, TQ_TIMELINE_TRACK_PARAM_NAME, nullptr),
         TQ_TIMELINE_ERR_INVALID_VALUE},
        {"param_trig stale", tembric_param_trig(e, stale, 0), TQ_TIMELINE_ERR_NOT_FOUND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_STREQ(tembric_get_param_name(e, stale, 0), "");
    EXPECT_STREQ(tembric_get_param_name(nullptr, -1, 0), "");
    EXPECT_EQ(tembric_event_poll(nullptr, -1, 0, nullptr), nullptr);
    EXPECT_EQ(tembric_event_poll_struct(nullptr, 0), nullptr);
    EXPECT_EQ(tembric_evstruct_get_type(nullptr), (uint32_t)TEMBRIC_EVENT_TYPE_NONE);
    EXPECT_EQ(tembric_evstruct_get_lane_index(nullptr), -1);
    EXPECT_FALSE(tembric_evstruct_get_is_theme(nullptr));
    // None of the refused pushes above left anything in the engine queue.
    EXPECT_TRUE(drain_queue(&engine->input_queue).empty());
}

TEST(HostOsc, EncodeAndDecodeRoundTrip)
{
    tembric_osc_value in[3];
    in[0].i = -7;
    in[1].s = tembric_osc_str{5, "hello"};
    in[2].h = INT64_MIN;
    uint8_t buf[64];
    // Letters "ish" mean int32, string and int64; the address and the letters each come with an
    // explicit length.
    const int size = tembric_osc_message_encode(buf, sizeof buf, "/a/b", 4, "ish", 3, in, nullptr);
    ASSERT_GT(size, 0);
    // A null buffer of size 0 returns the size a message would need, without writing anything.
    EXPECT_EQ(tembric_osc_message_encode(nullptr, 0, "/a/b", 4, "ish", 3, in, nullptr), size);
    // A buffer of 8 bytes cannot hold the message, so encoding fails with the size error.
    EXPECT_EQ(tembric_osc_message_encode(buf, 8, "/a/b", 4, "ish", 3, in, nullptr), TQ_TIMELINE_ERR_OSC_SIZE);

    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0, count = 0, num = 0;
    tembric_osc_value out[3];
    // Decode returns the bytes it consumed, equal to the encoded size. The address and letters
    // come back with lengths, so strings are built from those lengths.
    EXPECT_EQ(tembric_osc_message_decode(buf, size, &address, &address_len, &letters, &count, 3, out, &num), size);
    EXPECT_EQ(std::string(address, (size_t)address_len), "/a/b");
    EXPECT_EQ(std::string(letters, (size_t)count), "ish");
    ASSERT_EQ(num, 3);
    EXPECT_EQ(out[0].i, -7);
    EXPECT_EQ(std::string(out[1].s.data, (size_t)out[1].s.len), "hello");
    EXPECT_EQ(out[2].h, INT64_MIN);
    // Three bytes cannot hold a message, so decoding fails even with every output left null.
    EXPECT_LT(tembric_osc_message_decode(buf, 3, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
}

} // namespace
