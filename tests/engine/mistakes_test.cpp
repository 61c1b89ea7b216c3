// Mistakes a host author makes through the interface: each fails as before and says, in one
// ERROR line, what was wrong and what would have been right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_util.h"
#include "foundation/status.h"
#include "support.h"
#include "tembric.h"

namespace {

using engine_test::engine_ptr;
using test_support::log_capture;

TEST(InterfaceMistakes, AnAssetTypeThatIsNotTheAssetsNamesTheTypes)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    int id = -1;
    {
        log_capture quiet; // the document leaves sections out, which the reader notes
        id = tembric_add_track_from_string(
            e.get(), R"({"media": [{"id": "kit", "type": "sfz"}, {"id": "loop", "type": "audio"}]})");
    }
    ASSERT_GE(id, 0);
    const char sfz[] = "<region> sample=*sine";
    const struct {
        const char *asset, *type;
        std::string message;
    } cases[] = {
        {"kit", "SFZ",
         "Asset \"kit\": unknown asset type \"SFZ\"; the types are \"sfz\" and \"audio\", and this asset takes "
         "\"sfz\""},
        {"loop", "wav",
         "Asset \"loop\": unknown asset type \"wav\"; the types are \"sfz\" and \"audio\", and this asset takes "
         "\"audio\""},
        {"kit", nullptr,
         "Asset \"kit\": unknown asset type \"(null)\"; the types are \"sfz\" and \"audio\", and this asset takes "
         "\"sfz\""},
        {"kit", "audio", "Asset \"kit\" takes the type \"sfz\", not \"audio\""},
    };
    for (const auto &c : cases) {
        log_capture log;
        EXPECT_EQ(tembric_set_asset_data(e.get(), id, c.asset, c.type, sfz, (int)sizeof sfz - 1),
                  TQ_TIMELINE_ERR_VALUE_TYPE)
            << c.message;
        ASSERT_EQ(log.size(), 1u) << c.message;
        EXPECT_TRUE(log.has("ERROR", "tembric_set_asset_data", c.message)) << log.text(0);
    }
    // The right type still loads, and says nothing.
    log_capture log;
    EXPECT_EQ(tembric_set_asset_data(e.get(), id, "kit", "sfz", sfz, (int)sizeof sfz - 1), 0);
    for (const auto &l : log.lines())
        EXPECT_NE(l.level, "ERROR") << l.text;
}

// A scale the note sinks cannot read from its text leaves them in the scale they had: the
// track says so once, naming the entry.
TEST(InterfaceMistakes, AScaleTheNoteSinksCannotReadIsSaid)
{
    const std::string said =
        "Scale entry 1 cannot reach the note sinks as written (they read an octave length of 1..63 and notes of 0 "
        "or more): they keep the scale they had";
    const struct {
        const char *scale;
        int lines;
    } cases[] = {
        {R"({"octave_length": 12, "degrees": [0, 2, 3, 5, 7, 8, 10]})", 0},
        {R"({"octave_length": 24, "degrees": [0, 0.5, 1.25, 2, 13.375, 23.9]})", 0},
        {R"({"octave_length": 64, "degrees": [0, 2, 4]})", 1},
        {R"({"octave_length": 12, "degrees": [-1, 2, 4]})", 1},
    };
    for (const auto &c : cases) {
        const std::string doc =
            std::string(R"({"scales": [[0, {"octave_length": 12, "degrees": [0, 2, 4, 5, 7, 9, 11]}], [4000000, )") +
            c.scale + "]]}";
        log_capture log;
        engine_test::track_ptr track = engine_test::make_track(doc);
        ASSERT_TRUE(track) << c.scale;
        EXPECT_EQ(log.count(said), c.lines) << c.scale;
    }
}

} // namespace
