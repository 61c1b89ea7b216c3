#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "context_util.h"
#include "timeline/event_dump.h"

using namespace ctx_test;

namespace {

std::string capture(const std::function<void(FILE *)> &write)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    write(f);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

int count_lines(const std::string &s)
{
    int n = 0;
    for (char ch : s)
        n += ch == '\n';
    return n;
}

TEST(EventDump, NullsAndEmptySequence)
{
    EXPECT_EQ(capture([](FILE *f) { tq_timeline_event_debug_dump(nullptr, f, 4); }),
              capture([](FILE *f) { fprintf(f, "<event(%p)/>\n", (void *)nullptr); }));
    EXPECT_EQ(capture([](FILE *f) { tq_timeline_event_sequence_debug_dump(nullptr, f, 4); }), "NULL\n");
    tq_timeline_event_sequence *seq = nullptr;
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, 0, nullptr), 0);
    const std::string s = capture([&](FILE *f) { tq_timeline_event_sequence_debug_dump(seq, f, 0); });
    EXPECT_EQ(s.rfind("<sequence(", 0), 0u);
    EXPECT_EQ(s.substr(s.find(')')), ") num_events=0/>\n");
    tq_timeline_refcounted_decref(&seq->ref);
}

TEST(EventDump, EventKinds)
{
    tq_timeline_event none;
    tq_timeline_event_init(&none, TQ_TIMELINE_EVENT_TYPE_NONE, 5, 0, nullptr);
    const std::string a = capture([&](FILE *f) { tq_timeline_event_debug_dump(&none, f, 2); });
    EXPECT_EQ(count_lines(a), 2);
    EXPECT_NE(a.find("  <event("), std::string::npos);
    EXPECT_NE(a.find(" type=NONE offset=5 prio=0 duration=0 refcounted=(nil) lane_index=-1 sink_index=-1 "
                     "is_theme=0>\n  </event>\n"),
              std::string::npos);

    tq_timeline_event osc = osc_event(7, "/on", "i", {vi(60)});
    const std::string b = capture([&](FILE *f) { tq_timeline_event_debug_dump(&osc, f, 0); });
    EXPECT_EQ(count_lines(b), 3);
    EXPECT_NE(b.find("type=OSC offset=7"), std::string::npos);
    EXPECT_NE(b.find("\n  "), std::string::npos);
    EXPECT_NE(b.find("/on"), std::string::npos);

    tq_timeline_event jump = jump_event(9, 0);
    const std::string c = capture([&](FILE *f) { tq_timeline_event_debug_dump(&jump, f, 0); });
    EXPECT_NE(c.find("type=LOGIC offset=9"), std::string::npos);
    EXPECT_GT(count_lines(c), 2);

    tq_timeline_event bad = none;
    bad.type = 9;
    EXPECT_NE(capture([&](FILE *f) { tq_timeline_event_debug_dump(&bad, f, 0); }).find("type=INVALID"),
              std::string::npos);

    // A sequence prints each event two blanks further in.
    tq_timeline_event events[2] = {osc, jump};
    tq_timeline_event_sequence *seq = nullptr;
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, 2, events), 0);
    const std::string d = capture([&](FILE *f) { tq_timeline_event_sequence_debug_dump(seq, f, 2); });
    EXPECT_NE(d.find("num_events=2>\n    <event("), std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 14), "  </sequence>\n");
    tq_timeline_refcounted_decref(&seq->ref);
    tq_timeline_event_deinit(&osc);
    tq_timeline_event_deinit(&jump);
}

} // namespace
