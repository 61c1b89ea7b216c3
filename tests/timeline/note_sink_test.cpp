#include "timeline/note_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/status.h"
#include "model/pitch.h"
#include "tests/support.h"
#include "timeline/component.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"
#include "timeline/queue.h"
#include "timeline/sink.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// One note event as it leaves the sink poll: the "hii" prefix, then pitch and velocity.
struct note {
    std::string address;
    double pitch = 0.0;
    double velocity = 0.0;
    int64_t offset = 0;
    int32_t priority = 0;
};

bool operator==(const note &a, const note &b)
{
    return a.address == b.address && a.pitch == b.pitch && a.velocity == b.velocity && a.offset == b.offset &&
           a.priority == b.priority;
}

std::ostream &operator<<(std::ostream &os, const note &n)
{
    return os << n.address << "(" << n.pitch << ", " << n.velocity << ") @" << n.offset << " prio " << n.priority;
}

note on(double pitch, double velocity, int64_t offset = 0, int32_t priority = 0)
{
    return {"/noteon", pitch, velocity, offset, priority};
}

note off(double pitch, double velocity, int64_t offset = 0, int32_t priority = -1)
{
    return {"/noteof", pitch, velocity, offset, priority};
}

std::vector<uint8_t> encode(const char *address, const char *tags, const tq_timeline_osc_value *values)
{
    const int n = tq_timeline_osc_message_encode(nullptr, 0, address, 256, tags, 64, values, nullptr);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> out((size_t)(n > 0 ? n : 0));
    EXPECT_EQ(n, tq_timeline_osc_message_encode(out.data(), n, address, 256, tags, 64, values, nullptr));
    return out;
}

class NoteSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        tq_timeline_clock_init(&clock);
        sink = tq_timeline_note_sink_new(&clock);
        ASSERT_NE(sink, nullptr);
        ns = reinterpret_cast<tq_timeline_note_sink *>(sink);
        // As a context registers it.
        sink->index = 3;
    }
    void TearDown() override
    {
        tq_timeline_sink_free(sink);
        tq_timeline_clock_deinit(&clock);
    }

    // Pushes one message as a lane event (lane 8) and returns the push result.
    int push(const char *address, const char *tags, const tq_timeline_osc_value *values, int64_t offset = 0)
    {
        const std::vector<uint8_t> bytes = encode(address, tags, values);
        tq_timeline_event e;
        EXPECT_GE(tq_timeline_event_init_osc(&e, offset, 0, bytes.data(), (uint32_t)bytes.size()), 0);
        e.lane_index = 8;
        const int r = tq_timeline_sink_push(sink, 1, &e);
        tq_timeline_event_deinit(&e);
        return r;
    }

    int gate(const char *address, double degree, double velocity, double key, int64_t offset = 0)
    {
        tq_timeline_osc_value v[3];
        v[0].d = degree;
        v[1].f = (float)velocity;
        v[2].f = (float)key;
        return push(address, "dff", v, offset);
    }

    // What a context does once per cycle: process, then poll one event at a time. The events
    // come back in the order the context's out heap would give them (sorted) or in the
    // sink's own queue order.
    std::vector<note> cycle(bool sorted = true)
    {
        tq_timeline_sink_process(sink);
        std::vector<tq_timeline_event> events;
        tq_timeline_event e;
        while (tq_timeline_sink_poll(sink, 1, &e) == 1)
            events.push_back(e);
        if (sorted) {
            tq_timeline_event_heap heap;
            EXPECT_EQ(0, tq_timeline_event_heap_init(&heap, 2048));
            tq_timeline_event_heap_push(&heap, (int)events.size(), events.data());
            for (tq_timeline_event &x : events)
                tq_timeline_event_deinit(&x);
            events.resize((size_t)tq_timeline_event_heap_pop(&heap, (int)events.size(), events.data()));
            tq_timeline_event_heap_deinit(&heap);
        }
        std::vector<note> out;
        for (tq_timeline_event &x : events) {
            out.push_back(decode(x));
            tq_timeline_event_deinit(&x);
        }
        return out;
    }

    note decode(const tq_timeline_event &e)
    {
        note n;
        EXPECT_EQ(TQ_TIMELINE_EVENT_TYPE_OSC, e.type);
        const tq_timeline_osc_data *d = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
        const char *address = nullptr;
        const char *letters = nullptr;
        int address_len = 0, count = 0, num = 0;
        tq_timeline_osc_value v[8];
        EXPECT_EQ(d->size, tq_timeline_osc_message_decode(d->bytes, d->size, &address, &address_len, &letters, &count,
                                                          8, v, &num));
        n.address.assign(address, (size_t)address_len);
        EXPECT_EQ(std::string("hiiff"), std::string(letters, (size_t)count));
        if (num == 5) {
            // The stamp: offset, this sink's index, the event's lane index (none for note output).
            EXPECT_EQ(e.offset, v[0].h);
            EXPECT_EQ(3, v[1].i);
            EXPECT_EQ(-1, v[2].i);
            n.pitch = v[3].f;
            n.velocity = v[4].f;
        }
        EXPECT_EQ(3, e.sink_index);
        EXPECT_EQ(0, e.duration);
        n.offset = e.offset;
        n.priority = e.priority;
        return n;
    }

    int set_float(int i, double v) { return tq_timeline_component_set_param_float(&sink->component, i, v); }
    int set_int(int i, int64_t v) { return tq_timeline_component_set_param_int(&sink->component, i, v); }
    int set_text(int i, const char *text)
    {
        return tq_timeline_component_set_param_string(&sink->component, i, text, (int)strlen(text));
    }
    std::string get_text(int i)
    {
        char buf[2048];
        tq_timeline_component_get_param_string(&sink->component, i, buf, (int)sizeof buf);
        return buf;
    }

    tq_timeline_clock clock;
    tq_timeline_sink *sink = nullptr;
    tq_timeline_note_sink *ns = nullptr;
};

// ---- Pitch mapping ----------------------------------------------------------------------------

struct pitch_case {
    const char *what;
    int param; // -1: none
    double value;
    const char *text; // for a string parameter
    double degree;
    double expected;
};

TEST_F(NoteSink, MapsDegreesThroughRootScaleTuningAndTranspositions)
{
    const pitch_case cases[] = {
        {"default", -1, 0, nullptr, 0.0, 60.0},
        {"fifth", -1, 0, nullptr, 4.0, 67.0},
        {"octave below", -1, 0, nullptr, -7.0, 48.0},
        {"out_root", TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 2.0, nullptr, 0.0, 62.0},
        {"ctranspose", TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE, 12.0, nullptr, 0.0, 72.0},
        {"mtranspose on ionian", TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE, 1.0, nullptr, 0.0, 62.0},
        {"in_root is not used", TQ_TIMELINE_NOTE_PARAM_IN_ROOT, 5.0, nullptr, 0.0, 60.0},
        {"out_scale", TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, 0, "minorpenta", 1.0, 63.0},
        {"in_scale is not used for pitch", TQ_TIMELINE_NOTE_PARAM_IN_SCALE, 0, "minorpenta", 1.0, 62.0},
        // 2.6 is read as 3.6: the fourth note (F, 65) lowered by 4 steps.
        {"normalised", -1, 0, nullptr, 2.6, 61.0},
        {"2.4 stays", -1, 0, nullptr, 2.4, 68.0},
        // Below zero alike: -2.6 lies 0.4 above step -3 (G, 55), -2.4 0.4 under step -2 (A,
        // 57), and -1.9 one step above step -2 (the B flat that a track makes of 58).
        {"normalised below zero", -1, 0, nullptr, -2.6, 59.0},
        {"normalised below zero, lowered", -1, 0, nullptr, -2.4, 53.0},
        {"raised below zero", -1, 0, nullptr, -1.9, 58.0},
        {"lowered just below zero", -1, 0, nullptr, -0.1, 59.0},
        // Without an octave the in_scale cannot normalise: third note (E, 64) lowered by 4.
        {"not normalised", TQ_TIMELINE_NOTE_PARAM_IN_SCALE, 0, "", 2.6, 60.0},
        // 30 lies beyond degree_max 28 and folds an octave of 7 degrees down: 23 = 3 octaves + E.
        {"degree fold", TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX, 28.0, nullptr, 30.0, 100.0},
        // By default no degree is folded: 30 is 4 octaves and E up.
        {"no default degree fold", -1, 0, nullptr, 30.0, 112.0},
        // 60 + 80 = 140 folds into 0..127 by octaves: 116.
        {"pitch fold", TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE, 80.0, nullptr, 0.0, 116.0},
        {"pitch range", TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MAX, 50.0, nullptr, 0.0, 48.0},
    };
    for (const pitch_case &c : cases) {
        SCOPED_TRACE(c.what);
        tq_timeline_sink_free(sink);
        sink = tq_timeline_note_sink_new(&clock);
        ASSERT_NE(sink, nullptr);
        sink->index = 3;
        if (c.param >= 0) {
            ASSERT_GE(c.text ? set_text(c.param, c.text) : set_float(c.param, c.value), 0);
        }
        ASSERT_EQ(1, gate("/on", c.degree, 1.0, 60.0, 1000));
        EXPECT_EQ(std::vector<note>{on(c.expected, 1.0, 1000)}, cycle());
    }
}

// A note block whose key is the one its degrees were made in sounds every written pitch:
// the degree of each MIDI pitch 0..127, made as a track makes it, comes back as that pitch,
// in every common scale and tuning, with roots at, above and below middle C's octave. In
// just intonation each key sounds its own tuned step; in quarter tones the scales are
// written in their 24 steps.
TEST_F(NoteSink, PassesEveryPitchThroughInItsOwnKey)
{
    const tq_timeline_tuning &ji5 = *tq_timeline_get_tuning(tq_timeline_find_tuning_name("ji5"));
    for (int row = 0; row < tq_timeline_get_num_scales(); row++) {
        const tq_timeline_scale &common = *tq_timeline_get_scale(row);
        std::string quarter = "24";
        for (int j = 0; j < common.length; j++)
            quarter += " " + std::to_string((int)common.notes[j] * 2);
        const struct {
            const char *tuning;
            std::string scale;
        } keys[] = {
            {"et12", tq_timeline_get_scale_name(row)}, {"ji5", tq_timeline_get_scale_name(row)}, {"et24", quarter}};
        for (const auto &k : keys) {
            for (int root : {0, 9, -5}) {
                SCOPED_TRACE(k.scale + " " + k.tuning + " root " + std::to_string(root));
                tq_timeline_sink_free(sink);
                sink = tq_timeline_note_sink_new(&clock);
                ASSERT_NE(sink, nullptr);
                ns = reinterpret_cast<tq_timeline_note_sink *>(sink);
                sink->index = 3;
                for (int param : {TQ_TIMELINE_NOTE_PARAM_IN_SCALE, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE})
                    ASSERT_GT(set_text(param, k.scale.c_str()), 0);
                for (int param : {TQ_TIMELINE_NOTE_PARAM_IN_TUNING, TQ_TIMELINE_NOTE_PARAM_OUT_TUNING})
                    ASSERT_EQ(0, set_text(param, k.tuning));
                for (int param : {TQ_TIMELINE_NOTE_PARAM_IN_ROOT, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT})
                    ASSERT_EQ(0, set_float(param, root));
                for (int p = 0; p < 128; p++) {
                    const double d = tq_timeline_scale_get_degree_for_midi_pitch(
                        &tq_timeline_note_sink_keys_(ns)->out_scale, &tq_timeline_note_sink_keys_(ns)->out_tuning, p,
                        root);
                    ASSERT_EQ(1, gate("/on", d, 1.0, p, p));
                }
                const std::vector<note> got = cycle();
                ASSERT_EQ(128u, got.size());
                for (int p = 0; p < 128; p++) {
                    double expected = p;
                    if (strcmp(k.tuning, "ji5") == 0) {
                        const int steps = p - 60 - root;
                        const int octave = (steps >= 0 ? steps : steps - 11) / 12;
                        expected = 60 + root + 12 * octave + ji5.semitones[steps - 12 * octave];
                        // Tuned just beyond 0..127 (key 127 sharp, key 0 flat): the pitch
                        // range folds it, as it would any pitch out of range.
                        if (expected < 0.0 || expected > 127.0)
                            continue;
                    }
                    EXPECT_NEAR(expected, got[(size_t)p].pitch, 1e-4) << "pitch " << p;
                }
            }
        }
    }
}

// A key changed among the gates of one cycle (the transport's "/root" and "/scale", or a
// script setting a parameter from a hook) holds from where it arrives: the gates before it
// keep the old key.
TEST_F(NoteSink, KeyChangesHoldFromWhereTheyArrive)
{
    tq_timeline_osc_value v[2] = {};
    gate("/on", 0.0, 1.0, 60.0, 100);
    v[0].f = 9.0f;
    ASSERT_EQ(1, push("/root", "f", v, 200));
    gate("/on", 0.0, 1.0, 69.0, 300);
    v[0].i = 6;
    v[1].s = {7, "aeolian"};
    ASSERT_EQ(1, push("/scale", "is", v, 400));
    gate("/on", 2.0, 1.0, 72.0, 500);
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 0.0));
    gate("/on", 2.0, 1.0, 63.0, 600);
    EXPECT_EQ((std::vector<note>{on(60.0, 1.0, 100), on(69.0, 1.0, 300), on(72.0, 1.0, 500), on(63.0, 1.0, 600)}),
              cycle());
}

// A re-voice reads each sounding key back through the new key: a key below middle C off
// the new scale comes back as itself.
TEST_F(NoteSink, RevoiceKeepsKeysBelowMiddleC)
{
    ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, TQ_TIMELINE_NOTE_TRIG_OUT_SCALE));
    gate("/on", -1.9, 1.0, 58.0, 100);
    ASSERT_EQ(std::vector<note>{on(58.0, 1.0, 100)}, cycle());
    ASSERT_GT(set_text(TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, "dorian"), 0);
    gate("/on", -0.9, 1.0, 59.0, 200);
    EXPECT_EQ((std::vector<note>{off(58.0, 0.0, 0), on(58.0, 1.0, 0), on(59.0, 1.0, 200)}), cycle());
}

TEST_F(NoteSink, PercussionPlaysTheKeyAndVelocityScales)
{
    ASSERT_EQ(0, tq_timeline_component_set_param_bool(&sink->component, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, true));
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_VELOCITY, 0.5));
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 7.0));
    gate("/on", 5.0, 0.5, 38.0);
    EXPECT_EQ(std::vector<note>{on(38.0, 0.25)}, cycle());
}

// ---- Voices ---------------------------------------------------------------------------------

TEST_F(NoteSink, VoiceLifeCycle)
{
    EXPECT_EQ(1, gate("/on", 0.0, 0.75, 60.0, 1000));
    EXPECT_EQ(std::vector<note>{on(60.0, 0.75, 1000)}, cycle());
    EXPECT_GT(tq_timeline_note_sink_voice_(ns, 60).velocity, 0.0);

    EXPECT_EQ(1, gate("/of", 0.0, 0.5, 60.0, 2000));
    EXPECT_EQ(std::vector<note>{off(60.0, 0.5, 2000)}, cycle());
    EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, 60).velocity);

    // A second "/on" for a sounding key stops the old pitch first.
    gate("/on", 0.0, 0.75, 60.0, 3000);
    cycle();
    gate("/on", 1.0, 0.5, 60.0, 4000);
    EXPECT_EQ((std::vector<note>{off(60.0, 0.0, 4000), on(62.0, 0.5, 4000)}), cycle());

    // The note-off of a key stops the pitch it started, whatever the degree says now.
    gate("/of", 4.0, 0.25, 60.0, 5000);
    EXPECT_EQ(std::vector<note>{off(62.0, 0.25, 5000)}, cycle());

    // An "/on" with velocity 0 only stops.
    gate("/on", 0.0, 0.75, 64.0, 6000);
    cycle();
    gate("/on", 3.0, 0.0, 64.0, 7000);
    EXPECT_EQ(std::vector<note>{off(60.0, 0.0, 7000)}, cycle());
    EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, 64).velocity);
}

TEST_F(NoteSink, NoteOffNeverLeavesBeforeItsNoteOn)
{
    struct {
        const char *what;
        int64_t quant;
        int64_t on_at, off_at;
        bool same_cycle;
        int64_t expected_at;
    } cases[] = {
        {"zero-length note", 0, 5000, 5000, true, 5000},
        {"snapped together", 1000000, 2500000, 2900000, true, 2000000},
        {"snapped together across cycles", 1000000, 2500000, 2900000, false, 2000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_QUANT, c.quant));
        std::vector<note> got;
        gate("/on", 0.0, 1.0, 60.0, c.on_at);
        if (!c.same_cycle)
            got = cycle();
        gate("/of", 0.0, 0.5, 60.0, c.off_at);
        for (const note &n : cycle())
            got.push_back(n);
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ("/noteon", got[0].address);
        EXPECT_EQ("/noteof", got[1].address);
        EXPECT_EQ(c.expected_at, got[0].offset);
        EXPECT_EQ(c.expected_at, got[1].offset);
        EXPECT_GT(got[1].priority, got[0].priority);
        EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, 60).velocity);
    }

    // A retrigger at the note-on's own offset: on, its stop, the new on, in that order.
    ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_QUANT, 0));
    gate("/on", 0.0, 1.0, 62.0, 9000);
    gate("/on", 1.0, 1.0, 62.0, 9000);
    gate("/of", 0.0, 1.0, 62.0, 9000);
    const std::vector<note> got = cycle();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(on(60.0, 1.0, 9000, 0), got[0]);
    EXPECT_EQ("/noteof", got[1].address);
    EXPECT_EQ(60.0, got[1].pitch);
    EXPECT_EQ("/noteon", got[2].address);
    EXPECT_EQ(62.0, got[2].pitch);
    EXPECT_EQ("/noteof", got[3].address);
    EXPECT_EQ(62.0, got[3].pitch);
}

// A restarted context counts its beats from the start again: a key played late in the old
// run must not hold the new run's notes back to where the old one ended.
TEST_F(NoteSink, RestartForgetsTheOldRunsOffsets)
{
    clock.beat_start = 100000000;
    gate("/on", 0.0, 1.0, 60.0, 100000000);
    gate("/of", 0.0, 1.0, 60.0, 100500000);
    ASSERT_EQ(2u, cycle().size());

    clock.beat_start = 0;
    gate("/on", 0.0, 1.0, 60.0, 0);
    gate("/of", 0.0, 1.0, 60.0, 250000);
    const std::vector<note> got = cycle();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(on(60.0, 1.0, 0, 0), got[0]);
    EXPECT_EQ(off(60.0, 1.0, 250000, -1), got[1]);
}

TEST_F(NoteSink, QuantisesGateOffsets)
{
    struct {
        int64_t quant, offset, expected;
    } cases[] = {
        {1000000, 2500000, 2000000}, {1000000, -500000, 0}, {1000000, -1500000, -1000000},
        {1000000, 3000000, 3000000}, {0, 2500000, 2500000}, {-5, 2500000, 2500000}, // stored as 0
    };
    int key = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_QUANT, c.quant));
        gate("/on", 0.0, 1.0, key++, c.offset);
        const std::vector<note> got = cycle();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.expected, got[0].offset);
    }
    int64_t quant = -1;
    tq_timeline_component_get_param_int(&sink->component, TQ_TIMELINE_NOTE_PARAM_QUANT, &quant);
    EXPECT_EQ(0, quant);
}

// ---- Limits ---------------------------------------------------------------------------------

// Gates past the 128th of a step are dropped, and the step says how many in one line.
TEST_F(NoteSink, DropsGatesPast128)
{
    test_support::log_capture log;
    for (int i = 0; i < 131; i++)
        EXPECT_EQ(1, gate("/on", 0.0, 1.0, i % 64, i)) << i;
    EXPECT_EQ(128, ns->num_gates);
    const std::vector<note> got = cycle(false);
    // 64 note-ons, then for each key played again a stop and a new start: 64 + 2 * 64.
    ASSERT_EQ(192u, got.size());
    EXPECT_EQ(127, got.back().offset);
    EXPECT_EQ(0, ns->num_gates);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"WARNING tq_timeline_note_process_ Note sink 3 dropped 3 "
                                                       "note-ons and note-offs of one step: it plays at most 128 in a "
                                                       "step"});
    // A step within the bound says nothing.
    log.clear();
    gate("/of", 0.0, 1.0, 5.0, 200);
    EXPECT_EQ(1u, cycle(false).size());
    EXPECT_EQ(0u, log.size());
}

TEST_F(NoteSink, RefusesBadKeysAndVelocities)
{
    test_support::log_capture log;
    struct {
        const char *address;
        double velocity, key;
    } cases[] = {
        {"/on", 1.0, 128.0}, {"/on", 1.0, -1.0}, {"/on", 1.0, NaN},   {"/on", 1.0, 1e10},  {"/on", 1.0, -1e10},
        {"/on", NaN, 60.0},  {"/on", 1.5, 60.0}, {"/on", -0.5, 60.0}, {"/of", 1.0, 128.0}, {"/of", NaN, 60.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(1, gate(c.address, 0.0, c.velocity, c.key));
    EXPECT_TRUE(cycle().empty());
    for (int k = 0; k < TQ_TIMELINE_NOTE_SINK_NUM_VOICES; ++k)
        EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, k).velocity);

    // The number counts the gates not yet handled, this one included.
    ASSERT_EQ(10u, log.size());
    EXPECT_NE(std::string::npos, log.text(0).find("Failed to start note sink voice 10"));
    EXPECT_NE(std::string::npos, log.text(9).find("Failed to stop note sink voice 1"));
}

TEST_F(NoteSink, FullOutputQueueKeepsTheVoice)
{
    const double values[2] = {1.0, 1.0};
    for (int i = 0; i < 1023; i++)
        ASSERT_EQ(1, tq_timeline_note_sink_push_event_(ns, i, "/noteon", values)) << i;
    EXPECT_EQ(TQ_TIMELINE_ERR_FULL, tq_timeline_note_sink_push_event_(ns, 0, "/noteof", values));
    gate("/on", 0.0, 1.0, 60.0);
    tq_timeline_sink_process(sink);
    EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, 60).velocity);
    tq_timeline_event e;
    ASSERT_EQ(1, tq_timeline_sink_poll(sink, 1, &e));
    EXPECT_EQ(0, e.priority);
    tq_timeline_event_deinit(&e);
    // Dropping the rest leaves room again.
    EXPECT_EQ(1022, tq_timeline_note_poll_(sink, 2000, nullptr));
    EXPECT_EQ(1, tq_timeline_note_sink_push_event_(ns, 0, "/noteof", values));
    ASSERT_EQ(1, tq_timeline_sink_poll(sink, 1, &e));
    EXPECT_EQ(-1, e.priority);
    tq_timeline_event_deinit(&e);
}

// ---- Re-voicing -----------------------------------------------------------------------------

TEST_F(NoteSink, RevoicesSoundingNotesWhenATriggeredParameterChanges)
{
    struct {
        const char *what;
        uint32_t trig;
        int param;
        double value;
        const char *text;
        bool revoices;
        double new_pitch;
    } cases[] = {
        // The gate's degree is mapped again: degree 2 of D major is F sharp.
        {"out_root", 4, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 2.0, nullptr, true, 66.0},
        {"out_root untriggered", 0, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 2.0, nullptr, false, 0},
        {"out_root other bit", 1 | 2 | 8 | 16, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 2.0, nullptr, false, 0},
        {"out_root unchanged", 4, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 0.0, nullptr, false, 0},
        // A NaN root maps to pitch 0 rather than to undefined behaviour.
        {"out_root NaN", 4, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, NaN, nullptr, true, 0.0},
        {"ctranspose", 1, TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE, 12.0, nullptr, true, 76.0},
        {"mtranspose", 2, TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE, 1.0, nullptr, true, 65.0},
        // Degree 2 of C dorian is E flat.
        {"out_scale", 8, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, 0, "dorian", true, 63.0},
        {"out_scale same", 8, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, 0, "IONIAN", false, 0},
        {"out_scale invalid", 8, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, 0, "no scale", false, 0},
        // In just intonation the major third lies at 5/4.
        {"out_tuning", 16, TQ_TIMELINE_NOTE_PARAM_OUT_TUNING, 0, "ji5", true, 60.0 + 12.0 * std::log2(1.25)},
        {"out_tuning same", 16, TQ_TIMELINE_NOTE_PARAM_OUT_TUNING, 0, "et12", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tq_timeline_sink_free(sink);
        sink = tq_timeline_note_sink_new(&clock);
        ASSERT_NE(sink, nullptr);
        ns = reinterpret_cast<tq_timeline_note_sink *>(sink);
        sink->index = 3;
        ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, c.trig));
        gate("/on", 2.0, 0.75, 64.0, 5000);
        ASSERT_EQ(1u, cycle().size());
        if (c.text)
            set_text(c.param, c.text);
        else
            set_float(c.param, c.value);
        EXPECT_EQ(c.revoices, ns->revoice != 0);
        const std::vector<note> got = cycle();
        if (c.revoices) {
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(off(64.0, 0.0, 0), got[0]);
            EXPECT_EQ("/noteon", got[1].address);
            EXPECT_NEAR(c.new_pitch, got[1].pitch, 1e-4);
            EXPECT_EQ(0.75, got[1].velocity);
            EXPECT_EQ(0, got[1].offset);
            EXPECT_NEAR(c.new_pitch, tq_timeline_note_sink_voice_(ns, 64).pitch, 1e-4);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(64.0, tq_timeline_note_sink_voice_(ns, 64).pitch);
        }
        EXPECT_EQ(0, ns->revoice);
        EXPECT_GT(tq_timeline_note_sink_voice_(ns, 64).velocity, 0.0);
    }
}

// A percussion sink's pitches are its keys: a triggered change restarts none of them, and
// the gates that follow still play their keys.
TEST_F(NoteSink, PercussionKeysSoundOnThroughARevoice)
{
    ASSERT_EQ(0, tq_timeline_component_set_param_bool(&sink->component, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, true));
    ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, TQ_TIMELINE_NOTE_TRIG_CTRANSPOSE));
    gate("/on", 5.0, 1.0, 64.0, 100);
    ASSERT_EQ(std::vector<note>{on(64.0, 1.0, 100)}, cycle());
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE, 12.0));
    EXPECT_TRUE(cycle(false).empty());
    EXPECT_EQ(0, ns->revoice);
    EXPECT_EQ(64.0, tq_timeline_note_sink_voice_(ns, 64).pitch);
    gate("/on", 5.0, 1.0, 40.0, 200);
    gate("/of", 5.0, 1.0, 64.0, 300);
    EXPECT_EQ((std::vector<note>{on(40.0, 1.0, 200), off(64.0, 1.0, 300)}), cycle());
}

// Notes written in another key than the sink's (a theme's, written in C major, following a
// track in A minor) keep their place in the scale when a key change restarts them: the
// chord C and E sounds A and C, then F and A when the track turns to F major, as a chord
// written there would.
TEST_F(NoteSink, RevoiceKeepsEachNotesDegree)
{
    ASSERT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG,
                         TQ_TIMELINE_NOTE_TRIG_OUT_ROOT | TQ_TIMELINE_NOTE_TRIG_OUT_SCALE));
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, -3.0));
    ASSERT_GT(set_text(TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, "aeolian"), 0);
    gate("/on", 0.0, 1.0, 60.0, 100);
    gate("/on", 2.0, 1.0, 64.0, 100);
    ASSERT_EQ((std::vector<note>{on(57.0, 1.0, 100), on(60.0, 1.0, 100)}), cycle(false));
    ASSERT_EQ(0, set_float(TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, -7.0));
    ASSERT_GT(set_text(TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, "ionian"), 0);
    EXPECT_EQ((std::vector<note>{off(57.0, 0.0, 0), off(60.0, 0.0, 0), on(53.0, 1.0, 0), on(57.0, 1.0, 0)}),
              cycle(false));
    // Each key's note-off still stops the pitch its restart began.
    gate("/of", 0.0, 1.0, 60.0, 900);
    gate("/of", 2.0, 1.0, 64.0, 900);
    EXPECT_EQ((std::vector<note>{off(53.0, 1.0, 900), off(57.0, 1.0, 900)}), cycle(false));
}

TEST_F(NoteSink, RevoiceComesBeforeTheCyclesGates)
{
    set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, 4);
    gate("/on", 0.0, 1.0, 60.0, 100);
    gate("/on", 2.0, 1.0, 64.0, 100);
    cycle();
    set_float(TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 1.0);
    gate("/of", 0.0, 1.0, 64.0, 7000);
    // Re-voiced in queue order first (the root a semitone up), then the gate stops the
    // restarted key 64.
    EXPECT_EQ((std::vector<note>{off(60.0, 0.0, 0), off(64.0, 0.0, 0), on(61.0, 1.0, 0), on(65.0, 1.0, 0),
                                 off(65.0, 1.0, 7000)}),
              cycle(false));
}

// ---- Messages -------------------------------------------------------------------------------

TEST_F(NoteSink, ParameterMessageLetterTable)
{
    struct {
        const char *what;
        const char *name; // nullptr: index
        int32_t index;
        char letter;
        double number;
        const char *text;
        int expected;
        int param;
        double stored;
    } cases[] = {
        {"float by name from d", "velocity", 0, 'd', 0.5, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_VELOCITY, 0.5},
        {"float from f", "out_root", 0, 'f', 2.0, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, 2.0},
        {"float from i", nullptr, 7, 'i', -3, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE, -3.0},
        {"float from h", "mtranspose", 0, 'h', 4, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE, 4.0},
        {"float from t", "in_root", 0, 't', 9, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_IN_ROOT, 9.0},
        {"float from s", "velocity", 0, 's', 0, "0.25", TQ_TIMELINE_ERR_UNSUPPORTED, TQ_TIMELINE_NOTE_PARAM_VELOCITY,
         1.0},
        {"int from d truncates", "quant", 0, 'd', 2.7, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_QUANT, 2.0},
        {"int from f", "quant", 0, 'f', -2.5, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_QUANT, 0.0},
        {"int from NaN", "trans_trig", 0, 'd', NaN, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, 0.0},
        {"int from i", nullptr, 17, 'i', 12, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, 12.0},
        {"int from h", "quant", 0, 'h', 1000000, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_QUANT, 1000000.0},
        {"int from t", "quant", 0, 't', 5, nullptr, TQ_TIMELINE_ERR_UNSUPPORTED, TQ_TIMELINE_NOTE_PARAM_QUANT, 0.0},
        {"bool from T", "percussion", 0, 'T', 0, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, 1.0},
        {"bool from F", "percussion", 0, 'F', 0, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, 0.0},
        {"bool from d", "percussion", 0, 'd', 0.5, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, 1.0},
        {"bool from i zero", "percussion", 0, 'i', 0, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, 0.0},
        {"bool from t", "percussion", 0, 't', 1, nullptr, 0, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, 1.0},
        {"bool from s", "percussion", 0, 's', 0, "1", TQ_TIMELINE_ERR_UNSUPPORTED, TQ_TIMELINE_NOTE_PARAM_PERCUSSION,
         0.0},
        {"string from s", "out_scale", 0, 's', 0, "dorian", 6, -1, 0},
        {"string from i", "out_scale", 0, 'i', 1, nullptr, TQ_TIMELINE_ERR_UNSUPPORTED, -1, 0},
        {"trigger", "panic", 0, 'i', 1, nullptr, TQ_TIMELINE_ERR_UNSUPPORTED, -1, 0},
        {"unknown name", "pitch", 0, 'd', 1, nullptr, TQ_TIMELINE_ERR_NOT_FOUND, -1, 0},
        {"index past the end", nullptr, 25, 'd', 1, nullptr, TQ_TIMELINE_ERR_NOT_FOUND, -1, 0},
        {"negative index", nullptr, -1, 'd', 1, nullptr, TQ_TIMELINE_ERR_NOT_FOUND, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tq_timeline_sink_free(sink);
        sink = tq_timeline_note_sink_new(&clock);
        ASSERT_NE(sink, nullptr);
        ns = reinterpret_cast<tq_timeline_note_sink *>(sink);
        tq_timeline_osc_value v[2];
        char tags[3] = {c.name ? 's' : 'i', c.letter, 0};
        if (c.name)
            v[0].s = {(int32_t)strlen(c.name), c.name};
        else
            v[0].i = c.index;
        switch (c.letter) {
        case 'd': v[1].d = c.number; break;
        case 'f': v[1].f = (float)c.number; break;
        case 'i': v[1].i = (int32_t)c.number; break;
        case 'h': v[1].h = (int64_t)c.number; break;
        case 't': v[1].t = (uint64_t)c.number; break;
        case 's': v[1].s = {(int32_t)strlen(c.text), c.text}; break;
        default: v[1].h = 0; break;
        }
        const std::vector<uint8_t> bytes = encode("/ns/p", tags, v);
        tq_timeline_event e;
        ASSERT_GE(tq_timeline_event_init_osc(&e, 0, 0, bytes.data(), (uint32_t)bytes.size()), 0);
        int row = -1;
        EXPECT_EQ(c.expected,
                  tq_timeline_osc_server_handle(&ns->osc_server, bytes.data(), (int)bytes.size(), &row, &e));
        EXPECT_EQ(0, row);
        // Through push the same message is taken exactly when the setter succeeds.
        EXPECT_EQ(c.expected >= 0 ? 1 : 0, tq_timeline_sink_push(sink, 1, &e));
        tq_timeline_event_deinit(&e);
        if (c.param >= 0) {
            double stored = NaN;
            EXPECT_GE(tq_timeline_component_get_param_float(&sink->component, c.param, &stored), 0);
            EXPECT_EQ(c.stored, stored);
        }
    }
}

TEST_F(NoteSink, FollowsRootAndScaleMessagesAndIgnoresTheRest)
{
    set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, 4 | 8);
    tq_timeline_osc_value v[8] = {};
    v[0].f = 2.0f;
    EXPECT_EQ(1, push("/root", "f", v));
    EXPECT_EQ(2.0, ns->out_root);
    EXPECT_EQ(1, ns->revoice);
    v[0].i = 99;
    v[1].s = {6, "dorian"};
    EXPECT_EQ(1, push("/scale", "is", v));
    EXPECT_EQ("12.000000 0.000000 2.000000 3.000000 5.000000 7.000000 9.000000 10.000000",
              get_text(TQ_TIMELINE_NOTE_PARAM_OUT_SCALE));

    // Already stamped forms, wrong typetags, unknown addresses and non-OSC events pass by.
    v[0].h = 0;
    v[1].i = 0;
    v[2].i = 0;
    v[3].d = 0.0;
    v[4].f = 1.0f;
    v[5].f = 60.0f;
    EXPECT_EQ(0, push("/on", "hiidff", v));
    EXPECT_EQ(0, push("/on", "fff", v + 4));
    EXPECT_EQ(0, push("/x", "f", v + 4));
    EXPECT_EQ(0, ns->num_gates);
    tq_timeline_event none;
    tq_timeline_event_init(&none, TQ_TIMELINE_EVENT_TYPE_LOGIC, 0, 0, nullptr);
    EXPECT_EQ(0, tq_timeline_sink_push(sink, 1, &none));
    tq_timeline_event_init(&none, TQ_TIMELINE_EVENT_TYPE_OSC, 0, 0, nullptr);
    EXPECT_EQ(0, tq_timeline_sink_push(sink, 1, &none));
}

TEST_F(NoteSink, PushExplainsWhatItIgnoredAtDebugLevel)
{
    test_support::log_capture log(TQ_LOG_LEVEL_DEBUG);
    tq_timeline_event logic;
    tq_timeline_event_init(&logic, TQ_TIMELINE_EVENT_TYPE_LOGIC, 0, 0, nullptr);
    tq_timeline_event empty;
    tq_timeline_event_init(&empty, TQ_TIMELINE_EVENT_TYPE_OSC, 0, 0, nullptr);
    EXPECT_EQ(0, tq_timeline_sink_push(sink, 1, &logic));
    EXPECT_EQ(0, tq_timeline_sink_push(sink, 1, &empty));
    tq_timeline_osc_value v[1];
    v[0].f = 1.5f;
    EXPECT_EQ(0, push("/x", "f", v));
    EXPECT_EQ(1, gate("/on", 0.0, 1.0, 60.0, 42));

    const char *expected[] = {
        "Note sink ignored non-OSC event of type",
        "Note sink ignored event of type 1 with no refcounted",
        "Note sink ignored invalid OSC event: status=12 address=/x typetag=f",
        "Note sink handled event '/on,dff' offset=42 handler='note_on'",
    };
    ASSERT_EQ(4u, log.size());
    for (size_t i = 0; i < 4; i++)
        EXPECT_NE(std::string::npos, log.text(i).find(expected[i])) << log.text(i);
}

TEST_F(NoteSink, AllOffAndPanicStopEverySoundingVoice)
{
    gate("/on", 0.0, 1.0, 60.0, 100);
    gate("/on", 2.0, 1.0, 64.0, 100);
    cycle();

    // A lane muted in mid-cycle: the gate it sent before the "/alloff" must not start a note
    // that nothing would stop.
    gate("/on", 4.0, 1.0, 67.0, 200);
    const std::vector<uint8_t> alloff = encode("/alloff", "", nullptr);
    ASSERT_EQ(12u, alloff.size());
    tq_timeline_event e;
    ASSERT_GE(tq_timeline_event_init_osc(&e, 0, 0, alloff.data(), (uint32_t)alloff.size()), 0);
    EXPECT_EQ(1, tq_timeline_sink_push(sink, 1, &e));
    tq_timeline_event_deinit(&e);
    EXPECT_EQ((std::vector<note>{off(60.0, 0.0, 0), off(64.0, 0.0, 0)}), cycle(false));
    for (int k = 0; k < TQ_TIMELINE_NOTE_SINK_NUM_VOICES; ++k)
        EXPECT_EQ(0.0, tq_timeline_note_sink_voice_(ns, k).velocity);

    gate("/on", 0.0, 1.0, 60.0, 300);
    gate("/on", 2.0, 1.0, 64.0, 300);
    cycle();
    EXPECT_EQ(0, tq_timeline_component_param_trig(&sink->component, TQ_TIMELINE_NOTE_PARAM_PANIC));
    EXPECT_EQ((std::vector<note>{off(60.0, 0.0, 0), off(64.0, 0.0, 0)}), cycle(false));
    // Nothing sounds, so a second panic queues nothing.
    tq_timeline_component_param_trig(&sink->component, TQ_TIMELINE_NOTE_PARAM_PANIC);
    EXPECT_TRUE(cycle().empty());
}

// ---- Parameters -----------------------------------------------------------------------------

TEST_F(NoteSink, ParameterTableAndValues)
{
    tq_timeline_component *c = &sink->component;
    EXPECT_EQ(20, tq_timeline_component_get_num_params(c));
    EXPECT_STREQ("panic", tq_timeline_component_get_param_name(c, 18));
    EXPECT_EQ(TQ_TIMELINE_PARAM_TYPE_TRIG, (uint32_t)tq_timeline_component_get_param_type(c, 18));
    EXPECT_EQ(13, tq_timeline_component_find_param(c, "quant", 5));
    EXPECT_EQ(nullptr, tq_timeline_component_get_param_name(c, 20));
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_component_get_param_info(c, 20, nullptr));
    tq_timeline_param_info info;
    ASSERT_EQ(0, tq_timeline_component_get_param_info(c, 9, &info));
    EXPECT_STREQ("degree_min", info.name);
    EXPECT_EQ(-1000.0, info.value.f.def);
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_note_get_param_value_(c, 20, nullptr, 0));
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_note_set_param_value_(c, -1, nullptr, 0));

    // Defaults, and the three parameters that read as 0 without writing.
    EXPECT_EQ("12.000000 0.000000 2.000000 4.000000 5.000000 7.000000 9.000000 11.000000",
              get_text(TQ_TIMELINE_NOTE_PARAM_IN_SCALE));
    EXPECT_EQ(
        "0.000000 1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 9.000000 "
        "10.000000 11.000000",
        get_text(TQ_TIMELINE_NOTE_PARAM_OUT_TUNING));
    double x = -1.0;
    EXPECT_EQ(0, tq_timeline_component_get_param_float(c, TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX, &x));
    EXPECT_EQ(1000.0, x);
    uint8_t untouched[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    for (int i : {TQ_TIMELINE_NOTE_PARAM_STRUM, TQ_TIMELINE_NOTE_PARAM_SCALE_MASK,
                  TQ_TIMELINE_NOTE_PARAM_STRUM_ENDS_TOGETHER}) {
        EXPECT_EQ(0, tq_timeline_note_get_param_value_(c, i, untouched, 8));
        EXPECT_EQ(0, tq_timeline_note_set_param_value_(c, i, untouched, 8));
    }
    EXPECT_EQ(7, untouched[0]);
    EXPECT_EQ(TQ_TIMELINE_ERR_UNSUPPORTED, tq_timeline_note_get_param_value_(c, TQ_TIMELINE_NOTE_PARAM_PANIC, &x, 8));

    // Invalid texts leave the value; tunings report 0, scales -1.
    EXPECT_EQ(0, set_text(TQ_TIMELINE_NOTE_PARAM_IN_TUNING, "x y"));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, set_text(TQ_TIMELINE_NOTE_PARAM_IN_SCALE, "x y"));
    EXPECT_EQ(12, tq_timeline_note_sink_keys_(ns)->in_tuning.length);
    EXPECT_EQ(7, tq_timeline_note_sink_keys_(ns)->in_scale.length);
    EXPECT_EQ(10, set_text(TQ_TIMELINE_NOTE_PARAM_IN_SCALE, "minorpenta"));
    EXPECT_EQ(5, tq_timeline_note_sink_keys_(ns)->in_scale.length);

    // A string read into a short buffer is cut, its full length still reported.
    char small[5];
    EXPECT_EQ(73, tq_timeline_component_get_param_string(c, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, small, 5));
    EXPECT_STREQ("12.0", small);
    EXPECT_EQ(73, tq_timeline_note_get_param_value_(c, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, nullptr, 0));

    // trans_trig keeps the low 32 bits; short value buffers are refused.
    EXPECT_EQ(0, set_int(TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG, 0x100000004LL));
    EXPECT_EQ(4u, ns->trans_trig);
    EXPECT_EQ(TQ_TIMELINE_ERR_INVALID_VALUE,
              tq_timeline_note_set_param_value_(c, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, &x, 4));
    EXPECT_EQ(TQ_TIMELINE_ERR_INVALID_VALUE,
              tq_timeline_note_get_param_value_(c, TQ_TIMELINE_NOTE_PARAM_QUANT, nullptr, 8));
}

TEST_F(NoteSink, SinkIdentity)
{
    EXPECT_STREQ("note", tq_timeline_sink_get_type(sink));
    EXPECT_EQ(-1, sink->component.id);
    EXPECT_EQ(0, tq_timeline_sink_ready(sink, 1));
    EXPECT_EQ(0, tq_timeline_sink_reset(sink));
    EXPECT_EQ(0, tq_timeline_sink_poll(sink, 4, nullptr));
    EXPECT_EQ(0, tq_timeline_sink_push(sink, 0, nullptr));
    EXPECT_STREQ("note_osc_server", tq_timeline_osc_server_get_name(&ns->osc_server));
}

} // namespace
