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

} // namespace
