// The performer -> first instrumentation row index the render routes notes by: it must
// answer exactly what searching the rows answers, and never from a stale index.
#include <gtest/gtest.h>

#include <string>

#include "track_util.h"

using namespace track_test;

namespace {

// Performers a, b, c; rows: b, a, b again, an unresolved one; c has none.
const char *const kDoc = R"({"performers": [{"id": "a"}, {"id": "b"}, {"id": "c"}],
    "audio": {"channels": [{"id": "x"}, {"id": "y"}, {"id": "z"}]},
    "instrumentation": [{"performer": "b", "channels": ["y"]},
                        {"performer": "a", "channels": ["x", "z"]},
                        {"performer": "b", "channels": ["z"]},
                        {"performer": "ghost", "channels": ["x"]}]})";

const tq_timeline_track_instrumentation *row_at(const tq_timeline_track_model &m, int r)
{
    return static_cast<const tq_timeline_track_instrumentation *>(tq_timeline_array_get_ptr(&m.instrumentation, r));
}

TEST(InstrumentationIndex, FirstRowOfEachPerformerAsASearchFindsIt)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(kDoc), 0);
    ASSERT_NE(h.m.performer_rows, nullptr);
    const struct {
        int performer;
        int row; // -1: none
    } cases[] = {{0, 1}, {1, 0}, {2, -1}, {-1, -1}, {3, -1}, {1000, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(tq_timeline_track_model_first_row(&h.m, c.performer), c.row < 0 ? nullptr : row_at(h.m, c.row))
            << c.performer;
    EXPECT_EQ(tq_timeline_track_model_first_row(&h.m, 0)->num_channels, 2);
}

TEST(InstrumentationIndex, RowsAddedAfterIndexingAreFoundBySearching)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(kDoc), 0);
    // A row for c that the index does not know: the count changed, so the lookup searches.
    tq_timeline_track_instrumentation extra{2, nullptr, 0};
    ASSERT_GE(tq_timeline_array_append(&h.m.instrumentation, 0, 1, &extra), 0);
    EXPECT_EQ(tq_timeline_track_model_first_row(&h.m, 2), row_at(h.m, 4));
    ASSERT_EQ(tq_timeline_track_model_index_instrumentation(&h.m), 0);
    EXPECT_EQ(tq_timeline_track_model_first_row(&h.m, 2), row_at(h.m, 4));
    EXPECT_EQ(tq_timeline_track_model_first_row(&h.m, 1), row_at(h.m, 0));
}

} // namespace
