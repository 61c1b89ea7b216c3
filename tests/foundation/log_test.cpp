#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/status.h"

namespace {

std::vector<std::string> g_lines;

int capture(const char *line, int length)
{
    EXPECT_EQ((size_t)length, strlen(line));
    g_lines.emplace_back(line, (size_t)length);
    return length + 1000;
}

// Restores the process-wide logger after each test so tests do not leak settings.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        tq_timeline_logger_set_log_callback(capture);
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        tq_timeline_logger_set_log_callback(nullptr);
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_INFO);
    }
};

// The part of a line after the time stamp ("%.4f ").
std::string after_stamp(const std::string &line)
{
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace

TEST(StatusTest, Messages)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Unknown"},          {1, "Unknown"},       {-9, "Unknown"},          {-1, "Generic"},
        {-2, "Out of memory"},   {-3, "Not found"},    {-4, "Overflow"},         {-5, "Duplicate"},
        {-6, "Busy"},            {-7, "Unsupported"},  {-8, "Queue or heap is full"}, {-10, "Underflow"},
        {-20, "Invalid value"},  {-21, "Value type"},  {-22, "Conversion"},      {-30, "Invalid ID"},
        {-31, "Invalid IO"},     {-40, "Serializer"},  {-50, "Invalid OSC size"}, {-51, "Invalid OSC type"},
        {-52, "Invalid OSC typetag"}, {-53, "Invalid OSC address"}, {-54, "OSC value overflow"},
        {-55, "Unhandled OSC"},  {-56, "Invalid OSC values"}, {-60, "Script error"}, {-666, "BUG!"},
        {-11, "Unknown"},        {-667, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(tq_timeline_string_err(c.code), c.text) << c.code;
}

TEST_F(LogTest, LineFormats)
{
    const struct {
        const char *func;
        int line;
        unsigned level;
        const char *expected;  // the line after the time stamp
    } cases[] = {
        {"fn", 12, TQ_LOG_LEVEL_ERROR, "ERROR    fn:12 hello"},
        {nullptr, 12, TQ_LOG_LEVEL_ERROR, "ERROR     12 hello"},
        {"fn", -1, TQ_LOG_LEVEL_WARNING, "WARNING  fn hello"},
        {nullptr, -1, TQ_LOG_LEVEL_INFO, "INFO      hello"},
        {"fn", 3, 0, "NONE     fn:3 hello"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        const int r = tq_timeline_logger_logv(&TQ_DEFAULT_LOG, c.func, c.line, c.level, "%s", "hello");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(r, (int)g_lines[0].size() + 1000) << "the callback's result comes back unchanged";
        EXPECT_EQ(after_stamp(g_lines[0]), c.expected);
    }
}

TEST_F(LogTest, LevelFiltering)
{
    EXPECT_EQ(tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x"), 0);
    EXPECT_TRUE(g_lines.empty());

    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    tq_timeline_logger_critical(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_info(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x");
    EXPECT_TRUE(g_lines.empty());
    // Level 0 through logv is always emitted.
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 0, "x");
    EXPECT_EQ(g_lines.size(), 1u);

    g_lines.clear();
    tq_timeline_logger_set_log_level(5);
    tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x");
    EXPECT_EQ(g_lines.size(), 1u);

    // Level 9 passes only a threshold of 9 or more and shows its number.
    g_lines.clear();
    EXPECT_EQ(tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 9, "x"), 0);
    tq_timeline_logger_set_log_level(9);
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 9, "x");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(after_stamp(g_lines[0]), "9 f:1 x");
}

TEST_F(LogTest, LongMessageIsCutAt8191)
{
    std::string big(20000, 'a');
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 1, "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].size(), 8191u);
}

TEST_F(LogTest, DefaultLoggerPrintsPercentLiterally)
{
    tq_timeline_default_logger_log("fn", 2, TQ_LOG_LEVEL_ERROR, "50%d done %s");
    tq_timeline_default_logger_log("fn", 2, TQ_LOG_LEVEL_ERROR, nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(after_stamp(g_lines[0]), "ERROR    fn:2 50%d done %s");
    EXPECT_EQ(after_stamp(g_lines[1]), "ERROR    fn:2 ");
}

TEST_F(LogTest, FormatIntoCallerBuffer)
{
    const int full = tq_timeline_logger_formatv(nullptr, 0, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message");
    char big[256];
    EXPECT_EQ(tq_timeline_logger_formatv(big, sizeof big, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message"), full);
    EXPECT_EQ((int)strlen(big), full);

    char small[10];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(tq_timeline_logger_formatv(small, sizeof small, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message"), 9);
    EXPECT_EQ(strlen(small), 9u);
    // The first nine characters are the time stamp, which moves between the two calls.
    EXPECT_EQ(std::string(small).find_first_not_of("0123456789."), std::string::npos) << small;
    EXPECT_EQ(after_stamp(big), "INFO     fn:7 message");
    EXPECT_TRUE(g_lines.empty()) << "formatting emits nothing";
}

TEST_F(LogTest, NoCallbackWritesStandardOutput)
{
    tq_timeline_logger_set_log_callback(nullptr);
    testing::internal::CaptureStdout();
    const int n = tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 4, "to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ((size_t)n, out.size() - 1);
    EXPECT_EQ(after_stamp(out.substr(0, out.size() - 1)), "ERROR    fn:4 to stdout");
}
