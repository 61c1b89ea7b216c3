// Helpers shared by the lane, sink and context tests: building OSC events and sequences, and
// reading back what leaves a heap or a sink.
#ifndef TQ_TESTS_TIMELINE_CONTEXT_UTIL_H
#define TQ_TESTS_TIMELINE_CONTEXT_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "timeline/context.h"
#include "timeline/logic.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace ctx_test {

// Each of these helpers sets one member of a zero-initialised value. The tag letters passed to
// encoding decide which member is read.
inline tq_timeline_osc_value vi(int32_t v)
{
    tq_timeline_osc_value x{};
    x.i = v;
    return x;
}
inline tq_timeline_osc_value vh(int64_t v)
{
    tq_timeline_osc_value x{};
    x.h = v;
    return x;
}
inline tq_timeline_osc_value vf(float v)
{
    tq_timeline_osc_value x{};
    x.f = v;
    return x;
}
inline tq_timeline_osc_value vd(double v)
{
    tq_timeline_osc_value x{};
    x.d = v;
    return x;
}
inline tq_timeline_osc_value vs(const char *s)
{
    tq_timeline_osc_value x{};
    x.s.len = (int32_t)strlen(s);
    // The value points at the caller's string without copying it, so the string must outlive every
    // use of the value.
    x.s.data = s;
    return x;
}
inline tq_timeline_osc_value vb(const std::vector<uint8_t> &bytes)
{
    tq_timeline_osc_value x{};
    x.b.len = (int32_t)bytes.size();
    // An empty blob gets length 0 and a null data pointer. Otherwise the value points into the
    // caller's vector.
    x.b.data = bytes.empty() ? nullptr : bytes.data();
    return x;
}

inline std::vector<uint8_t> osc_bytes(const char *address, const char *tags,
                                      const std::vector<tq_timeline_osc_value> &values = {})
{
    // The first encode, with a null buffer and size 0, only measures. The second writes into a
    // buffer of that size. A failed measure leaves the buffer empty and fails the EXPECT.
    const int size = tq_timeline_osc_message_encode(nullptr, 0, address, (int)strlen(address), tags, (int)strlen(tags),
                                                    values.data(), nullptr);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> buf((size_t)(size > 0 ? size : 0));
    tq_timeline_osc_message_encode(buf.data(), size, address, (int)strlen(address), tags, (int)strlen(tags),
                                   values.data(), nullptr);
    return buf;
}

// An OSC event holding one reference; the caller releases it.
inline tq_timeline_event osc_event(int64_t offset, const char *address, const char *tags,
                                   const std::vector<tq_timeline_osc_value> &values = {}, int64_t duration = 0)
{
    const std::vector<uint8_t> bytes = osc_bytes(address, tags, values);
    tq_timeline_event e;
    EXPECT_GT(tq_timeline_event_init_osc(&e, offset, duration, bytes.data(), (uint32_t)bytes.size()), 0);
    return e;
}

// A LOGIC event with one TRUE statement and a jump.
inline tq_timeline_event jump_event(int64_t offset, int64_t to, bool relative = false)
{
    tq_timeline_event e;
    EXPECT_EQ(tq_timeline_event_init_logic(&e, offset, TQ_TIMELINE_LOGIC_ACTION_JUMP), 0);
    // The payload of a LOGIC event is used as a tq_timeline_logic. The TRUE test makes the jump
    // unconditional, to offset to, relative if asked.
    tq_timeline_logic *logic = reinterpret_cast<tq_timeline_logic *>(e.payload);
    tq_timeline_logic_statement st{};
    st.test = TQ_TIMELINE_LOGIC_TEST_TRUE;
    EXPECT_GE(tq_timeline_logic_append_statement(logic, &st), 0);
    tq_timeline_logic_action_jump_set_offset(logic, to);
    tq_timeline_logic_action_jump_set_relative(logic, relative);
    return e;
}

// Gives the events (whose references it releases) to a new sequence set on the lane.
inline void set_lane_events(tq_timeline_lane *lane, std::vector<tq_timeline_event> events)
{
    tq_timeline_event_sequence *seq = nullptr;
    // The events vector is taken by value, so deinit below releases only these copies' references.
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, (int)events.size(), events.data()), 0);
    tq_timeline_event_sequence_sort(seq);
    tq_timeline_lane_set_sequence(lane, seq);
    // This drops the reference from sequence_new, so from here the sequence lives only through
    // what the lane holds.
    tq_timeline_refcounted_decref(&seq->ref);
    for (auto &e : events)
        tq_timeline_event_deinit(&e);
}

// A decoded OSC event.
struct msg {
    int64_t offset = 0;
    int64_t duration = 0;
    int32_t lane_index = 0;
    int32_t sink_index = 0;
    int32_t priority = 0;
    uint8_t is_theme = 0;
    uint32_t type = 0;
    std::string address;
    std::string tags;
    std::vector<tq_timeline_osc_value> values; // strings point into bytes
    std::vector<uint8_t> bytes;

    // Valid only for string values and only while bytes stays unchanged, since s.data points into
    // it.
    std::string str(int i) const { return std::string(values[(size_t)i].s.data, (size_t)values[(size_t)i].s.len); }
};

inline msg decode(const tq_timeline_event &e)
{
    msg m;
    m.offset = e.offset;
    m.duration = e.duration;
    m.lane_index = e.lane_index;
    m.sink_index = e.sink_index;
    m.priority = e.priority;
    m.is_theme = e.is_theme;
    m.type = e.type;
    // Non-OSC events, and OSC events without a payload, return only their header fields.
    if (e.type != TQ_TIMELINE_EVENT_TYPE_OSC || e.payload == nullptr)
        return m;
    const tq_timeline_osc_data *d = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
    m.bytes.assign(d->bytes, d->bytes + d->size);
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0, count = 0, nv = 0;
    // At most 64 arguments are decoded. The vector is then trimmed to the count nv actually read.
    m.values.resize(64);
    const int r = tq_timeline_osc_message_decode(m.bytes.data(), (int)m.bytes.size(), &address, &address_len, &letters,
                                                 &count, 64, m.values.data(), &nv);
    EXPECT_GE(r, 0);
    if (r < 0)
        return m;
    m.address.assign(address, (size_t)address_len);
    m.tags.assign(letters, (size_t)count);
    m.values.resize((size_t)nv);
    return m;
}

// Pops everything from the heap in order.
inline std::vector<msg> drain(tq_timeline_event_heap *heap)
{
    std::vector<msg> out;
    tq_timeline_event e;
    // Each event is released right after decoding, because decode keeps its own copy of the bytes.
    while (tq_timeline_event_heap_pop(heap, 1, &e) == 1) {
        out.push_back(decode(e));
        tq_timeline_event_deinit(&e);
    }
    return out;
}

inline std::vector<msg> poll_all(tq_timeline_sink *sink)
{
    std::vector<msg> out;
    tq_timeline_event e;
    // Like drain, but pulls one event at a time from a sink until the poll yields none.
    while (tq_timeline_sink_poll(sink, 1, &e) == 1) {
        out.push_back(decode(e));
        tq_timeline_event_deinit(&e);
    }
    return out;
}

struct context_deleter {
    // Lets context_ptr free a context through tq_timeline_context_free when it goes out of scope.
    void operator()(tq_timeline_context *c) const { tq_timeline_context_free(c); }
};
using context_ptr = std::unique_ptr<tq_timeline_context, context_deleter>;

inline context_ptr new_context()
{
    context_ptr c(tq_timeline_context_new());
    EXPECT_NE(c, nullptr);
    return c;
}

// A registered output sink connected to the lane; its index.
inline int add_output_sink(tq_timeline_context *c, int lane)
{
    // The sink is built on the context's clock. A negative lane leaves it registered but
    // unconnected. The return is the index append assigned.
    tq_timeline_sink *s = tq_timeline_output_sink_new(&c->clock);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(tq_timeline_context_append_sink(c, s), 1);
    if (lane >= 0) {
        EXPECT_EQ(tq_timeline_context_connect_sink(c, lane, s->index), 1);
    }
    return s->index;
}

// Addresses in order.
inline std::vector<std::string> addresses(const std::vector<msg> &ms)
{
    std::vector<std::string> out;
    for (const auto &m : ms)
        out.push_back(m.address);
    return out;
}

} // namespace ctx_test

#endif
