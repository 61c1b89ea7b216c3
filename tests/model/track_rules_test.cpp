// Reading rules where stored texts are shorter than the document's: which references
// compare whole texts and which compare only what an id field holds.
#include <gtest/gtest.h>

#include <string>

#include "track_util.h"

using namespace track_test;

namespace {

const tq_timeline_track_performer_block_param *param_named(const tq_timeline_track_performer_block &block,
                                                           const char *name)
{
    for (int i = 0; i < tq_timeline_array_get_length(&block.params); i++) {
        const auto &p = at<tq_timeline_track_performer_block_param>(block.params, i);
        if (p.name && std::string(p.name) == name)
            return &p;
    }
    return nullptr;
}

// A block keeps its section cut to 27 bytes; a "ref" source must equal the stored text, so
// the document's own longer text no longer names it while the cut text does. Sources whose
// texts are not texts compare as empty and so reach the blocks without section and key.
TEST(TrackRules, ParameterSourcesCompareWithTheStoredBlockTexts)
{
    model_holder h;
    ASSERT_EQ(h.read_document("long_reference_texts.json"), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.performers), 1);
    const auto &p = at<tq_timeline_track_performer>(h.m.performers, 0);
    ASSERT_EQ(tq_timeline_array_get_length(&p.graph), 2);
    const auto &core = at<tq_timeline_track_performer_block>(p.graph, 0);
    const auto &out = at<tq_timeline_track_performer_block>(p.graph, 1);
    EXPECT_EQ(core.section, std::string(27, 's'));

    struct {
        const char *param;
        bool on_core;
        bool on_out;
    } const cases[] = {
        {"whole", false, false},
        {"cut", true, false},
        {"untexted", false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(param_named(core, c.param) != nullptr, c.on_core) << c.param;
        EXPECT_EQ(param_named(out, c.param) != nullptr, c.on_out) << c.param;
    }
}

// A routing row finds its performer by the first 36 bytes of the id, but its channels only by
// an id equal to the stored one.
TEST(TrackRules, RoutingComparesPerformerPrefixesAndWholeChannelIds)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document("long_reference_texts.json"), 0);
    EXPECT_EQ(log.count("Could not resolve performer id: " + std::string(40, 'p') + "zz"), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.instrumentation), 1);
    const auto &row = at<tq_timeline_track_instrumentation>(h.m.instrumentation, 0);
    EXPECT_EQ(row.performer, 0);
    ASSERT_EQ(row.num_channels, 1);
    EXPECT_EQ(row.channels[0], 0);
}

} // namespace
