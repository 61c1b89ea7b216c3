#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "tembric.h"

namespace {

std::vector<std::string> g_lines;

int capture(const char *line, int length)
{
    g_lines.emplace_back(line, (size_t)length);
    return 0;
}

}  // namespace

TEST(InfoTest, LogSettingsReachEveryModulesLogger)
{
    g_lines.clear();
    tembric_set_log_callback(capture);

    tembric_set_log_level(TEMBRIC_LOG_NONE);
    TQ_LOG_CRITICAL("silenced");
    EXPECT_TRUE(g_lines.empty());

    tembric_set_log_level(TEMBRIC_LOG_DEBUG);
    TQ_LOG_DEBUG("debug %d", 5);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(g_lines[0].find("debug 5"), std::string::npos);

    tembric_set_log_callback(nullptr);
    testing::internal::CaptureStdout();
    TQ_LOG_ERROR("back to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("back to stdout"), std::string::npos);
    EXPECT_EQ(g_lines.size(), 1u);
    tembric_set_log_level(TEMBRIC_LOG_INFO);
}

TEST(InfoTest, LicenceIndexesOutsideTheTable)
{
    for (int index : {5, 6, -1, -2147483647 - 1, 2147483647}) {
        EXPECT_EQ(tembric_get_license_name(index), nullptr) << index;
        EXPECT_EQ(tembric_get_license_text(index), nullptr) << index;
    }
    EXPECT_STREQ(tembric_get_license_name(0), "LICENSE");
    EXPECT_NE(std::string(tembric_get_license_text(1)).find("Dave Gamble"), std::string::npos);
}
