/*
 * Checks from C++ that log settings made through the public interface reach the library's internal
 * logging macros, and that licence lookups reject any index outside the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/log.h"
#include "tembric.h"
#include "tests/support.h"

TEST(InfoTest, LogSettingsReachEveryModulesLogger)
{
    test_support::log_capture log; // puts the logger back as it was when the test ends

    // With no callback set, log lines go to stdout and the captured log stays empty.
    tembric_set_log_callback(nullptr);
    testing::internal::CaptureStdout();
    TQ_LOG_ERROR("back to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("back to stdout"), std::string::npos);
    EXPECT_EQ(log.size(), 0u);

    tembric_set_log_callback(test_support::capture_log_line);
    // The NONE level silences even a critical line.
    tembric_set_log_level(TEMBRIC_LOG_NONE);
    TQ_LOG_CRITICAL("silenced");
    EXPECT_EQ(log.size(), 0u);

    tembric_set_log_level(TEMBRIC_LOG_DEBUG);
    TQ_LOG_DEBUG("debug %d", 5);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.lines()[0].level, "DEBUG");
    EXPECT_EQ(log.lines()[0].message, "debug 5");
}

TEST(InfoTest, LicenceIndexesOutsideTheTable)
{
    // These include both int extremes; the minimum is written as -2147483647 - 1 because
    // 2147483648 does not fit in an int literal.
    for (int index : {5, 6, -1, -2147483647 - 1, 2147483647}) {
        EXPECT_EQ(tembric_get_license_name(index), nullptr) << index;
        EXPECT_EQ(tembric_get_license_text(index), nullptr) << index;
    }
    EXPECT_STREQ(tembric_get_license_name(0), "LICENSE");
    EXPECT_NE(std::string(tembric_get_license_text(1)).find("Dave Gamble"), std::string::npos);
}
