#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

// Every test captures the lines at INFO and leaves the process-wide logger as it found it.
class LogTest : public ::testing::Test {
protected:
    test_support::log_capture log;
};

// The part of a line after the time stamp ("%.4f ").
std::string after_stamp(const std::string &line)
{
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

// True when text is the start (or the whole) of "<seconds>.<four digits> " followed by rest.
// The stamp's width grows with the clock, so only its shape is checked.
bool starts_a_line(const std::string &text, const std::string &rest)
{
    size_t i = 0;
    while (i < text.size() && isdigit((unsigned char)text[i]))
        ++i;
    if (i == text.size())
        return true;
    if (i == 0 || text[i] != '.')
        return false;
    size_t j = i + 1;
    while (j < text.size() && j - i - 1 < 4 && isdigit((unsigned char)text[j]))
        ++j;
    if (j == text.size())
        return true;
    if (j - i - 1 != 4 || text[j] != ' ')
        return false;
    const std::string tail = text.substr(j + 1);
    return rest.compare(0, tail.size(), tail) == 0 && tail.size() <= rest.size();
}

} // namespace

TEST(StatusTest, Messages)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Unknown"},
        {1, "Unknown"},
        {-9, "Unknown"},
        {-1, "Generic"},
        {-2, "Out of memory"},
        {-3, "Not found"},
        {-4, "Overflow"},
        {-5, "Duplicate"},
        {-6, "Busy"},
        {-7, "Unsupported"},
        {-8, "Queue or heap is full"},
        {-10, "Underflow"},
        {-20, "Invalid value"},
        {-21, "Value type"},
        {-22, "Conversion"},
        {-30, "Invalid ID"},
        {-31, "Invalid IO"},
        {-40, "Serializer"},
        {-50, "Invalid OSC size"},
        {-51, "Invalid OSC type"},
        {-52, "Invalid OSC typetag"},
        {-53, "Invalid OSC address"},
        {-54, "OSC value overflow"},
        {-55, "Unhandled OSC"},
        {-56, "Invalid OSC values"},
        {-60, "Script error"},
        {-666, "BUG!"},
        {-11, "Unknown"},
        {-667, "Unknown"},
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
        const char *expected; // the line after the time stamp
    } cases[] = {
        {"fn", 12, TQ_LOG_LEVEL_ERROR, "ERROR    fn:12 hello"},
        {nullptr, 12, TQ_LOG_LEVEL_ERROR, "ERROR     12 hello"},
        {"fn", -1, TQ_LOG_LEVEL_WARNING, "WARNING  fn hello"},
        {nullptr, -1, TQ_LOG_LEVEL_INFO, "INFO      hello"},
        {"fn", 3, 0, "NONE     fn:3 hello"},
    };
    for (const auto &c : cases) {
        log.clear();
        const int r = tq_timeline_logger_logv(&TQ_DEFAULT_LOG, c.func, c.line, c.level, "%s", "hello");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(r, (int)log.text(0).size());
        EXPECT_EQ(after_stamp(log.text(0)), c.expected);
    }
}

TEST_F(LogTest, CallbackSeesTheLineAndItsResultComesBackUnchanged)
{
    static int seen = -1;
    tq_timeline_logger_set_log_callback([](const char *line, int length) {
        EXPECT_EQ((size_t)length, strlen(line));
        EXPECT_EQ(after_stamp(std::string(line, (size_t)length)), "ERROR    fn:12 hello");
        seen = length;
        return length + 1000;
    });
    const int r = tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 12, "%s", "hello");
    EXPECT_GT(seen, 0);
    EXPECT_EQ(r, seen + 1000);
}

TEST_F(LogTest, LevelFiltering)
{
    EXPECT_EQ(tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x"), 0);
    EXPECT_EQ(log.size(), 0u);

    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    tq_timeline_logger_critical(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_info(&TQ_DEFAULT_LOG, "f", 1, "x");
    tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x");
    EXPECT_EQ(log.size(), 0u);
    // Level 0 through logv is always emitted.
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 0, "x");
    EXPECT_EQ(log.size(), 1u);

    log.clear();
    tq_timeline_logger_set_log_level(5);
    tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "f", 1, "x");
    EXPECT_EQ(log.size(), 1u);

    // Level 9 passes only a threshold of 9 or more and shows its number.
    log.clear();
    EXPECT_EQ(tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 9, "x"), 0);
    tq_timeline_logger_set_log_level(9);
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "f", 1, 9, "x");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(after_stamp(log.text(0)), "9 f:1 x");
}

TEST_F(LogTest, LongMessageIsCutAt8191)
{
    std::string big(20000, 'a');
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 1, "%s", big.c_str());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.text(0).size(), 8191u);
}

TEST_F(LogTest, DefaultLoggerPrintsPercentLiterally)
{
    tq_timeline_default_logger_log("fn", 2, TQ_LOG_LEVEL_ERROR, "50%d done %s");
    tq_timeline_default_logger_log("fn", 2, TQ_LOG_LEVEL_ERROR, nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(after_stamp(log.text(0)), "ERROR    fn:2 50%d done %s");
    EXPECT_EQ(after_stamp(log.text(1)), "ERROR    fn:2 ");
}

TEST_F(LogTest, FormatIntoCallerBuffer)
{
    // The stamp gains a digit as the clock passes 10 s, 100 s, ...: a pair of calls that
    // straddles that moment measures again.
    char big[256];
    int full = 0, written = -1;
    for (int tries = 0; tries < 3 && written != full; ++tries) {
        full = tq_timeline_logger_formatv(nullptr, 0, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message");
        written = tq_timeline_logger_formatv(big, sizeof big, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message");
    }
    EXPECT_EQ(written, full);
    EXPECT_EQ((int)strlen(big), written);
    EXPECT_EQ(after_stamp(big), "INFO     fn:7 message");
    EXPECT_TRUE(starts_a_line(big, "INFO     fn:7 message")) << big;

    // A short buffer holds the start of the line, cut wherever the size falls (inside the
    // stamp or after it, as the clock's value decides), and nothing past its end.
    for (const size_t size : {1u, 2u, 8u, 10u, 16u, 24u}) {
        char small[32];
        memset(small, 'x', sizeof small);
        EXPECT_EQ(tq_timeline_logger_formatv(small, size, "fn", 7, TQ_LOG_LEVEL_INFO, "%s", "message"), (int)size - 1)
            << size;
        EXPECT_EQ(strlen(small), size - 1);
        EXPECT_TRUE(starts_a_line(small, "INFO     fn:7 message")) << small;
        EXPECT_EQ(small[size], 'x');
    }
    EXPECT_EQ(log.size(), 0u) << "formatting emits nothing";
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

// ---- Repeats --------------------------------------------------------------------------------

namespace {

// The number of lines a count line says were left out; 0 for any other line.
uint64_t left_out(const test_support::log_line &l)
{
    const std::string head = "Lines left out of the log from here in the last ";
    if (l.message.rfind(head, 0) != 0)
        return 0;
    const size_t colon = l.message.find(" s: ", head.size());
    return colon == std::string::npos ? 0 : std::stoull(l.message.substr(colon + 4));
}

uint64_t all_left_out(const test_support::log_capture &log)
{
    uint64_t n = 0;
    for (const auto &l : log.lines())
        n += left_out(l);
    return n;
}

} // namespace

// Within a step a site logs each text once and counts it when it comes again; the next step
// says how many were left out, as a line of that site, and the text is logged again after it.
TEST_F(LogTest, RepeatsOfALineWithinAStepAreCountedAndSaidOnce)
{
    tq_timeline_logger_begin_step();
    for (int k = 0; k < 5; ++k)
        tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 10, "queue %s", "full");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 10, "queue %s", "empty");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 10, "queue %s", "full");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "other", 10, "queue full"); // another site
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 10, "queue full");      // another level
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"WARNING fn queue full", "WARNING fn queue empty",
                                                        "WARNING other queue full", "ERROR fn queue full"}));
    log.clear();
    tq_timeline_logger_begin_step();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(after_stamp(log.text(0)).rfind("WARNING  fn:10 Lines left out of the log from here in the last ", 0), 0u)
        << log.text(0);
    EXPECT_EQ(left_out(log.lines()[0]), 5u);
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 10, "queue full");
    tq_timeline_logger_begin_step();
    EXPECT_EQ(log.count("queue full"), 1) << "a new step logs the text again, and nothing was left out";
    EXPECT_EQ(log.size(), 2u);
}

// DEBUG lines (which the render path may log once DEBUG is on) and levels outside the five
// are never counted, nor is anything the level filters out.
TEST_F(LogTest, DebugAndUnnamedLevelsAreNeverCounted)
{
    tq_timeline_logger_set_log_level(9);
    for (int k = 0; k < 3; ++k) {
        tq_timeline_logger_debug(&TQ_DEFAULT_LOG, "fn", 20, "same");
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "fn", 21, 9, "same");
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "fn", 22, 0, "same");
    }
    EXPECT_EQ(log.count("same"), 9);
    tq_timeline_logger_begin_step();
    EXPECT_EQ(log.size(), 9u);
}

// A site logs at most 100 lines a second, whatever they say; the rest are counted, and said
// when the second is over.
TEST_F(LogTest, ASiteLogsAtMostAHundredLinesASecond)
{
    tq_timeline_logger_begin_step();
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 150; ++k)
        tq_timeline_logger_info(&TQ_DEFAULT_LOG, "fn", 30, "line %d", k);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500))
        GTEST_SKIP() << "the lines did not all come within one second";
    EXPECT_EQ(log.size(), 100u);
    EXPECT_EQ(log.lines().back().message, "line 99");
    // The count waits for the end of the second, not for the next step.
    tq_timeline_logger_begin_step();
    EXPECT_EQ(log.size(), 100u);
    usleep(1100000);
    tq_timeline_logger_begin_step();
    EXPECT_EQ(all_left_out(log), 50u);
}

// A flood that lasts through many steps: once a site has logged its lines for the second,
// count lines included, it says no more until the second is over, and then how many it left
// out; nothing is lost.
TEST_F(LogTest, AFloodThroughManyStepsIsSaidAHundredTimesASecondAtMost)
{
    tq_timeline_logger_begin_step();
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < 300; ++step) {
        for (int k = 0; k < 50; ++k)
            tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 35, "heap full");
        tq_timeline_logger_begin_step();
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500))
        GTEST_SKIP() << "the steps did not all come within one second";
    EXPECT_LE(log.size(), 100u);
    usleep(1100000);
    tq_timeline_logger_begin_step();
    EXPECT_EQ((uint64_t)log.count("heap full") + all_left_out(log), 300u * 50u);
}

// Without steps a window lasts a second: the site's next line after it brings the count.
TEST_F(LogTest, WithoutStepsTheCountComesAfterASecond)
{
    tq_timeline_logger_begin_step();
    for (int k = 0; k < 3; ++k)
        tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 40, "refused");
    ASSERT_EQ(log.size(), 1u);
    usleep(1100000);
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, "fn", 40, "refused");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(left_out(log.lines()[1]), 2u);
    EXPECT_EQ(log.lines()[2].message, "refused");
}

// A new callback is a new destination: it hears every text afresh, and not of what the old
// one missed.
TEST_F(LogTest, ANewCallbackStartsEverySiteAfresh)
{
    tq_timeline_logger_begin_step();
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 50, "gone");
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 50, "gone");
    tq_timeline_logger_set_log_callback(test_support::capture_log_line);
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 50, "gone");
    tq_timeline_logger_begin_step();
    EXPECT_EQ(log.count("gone"), 2);
    EXPECT_EQ(all_left_out(log), 0u);
}

// Threads logging one site at once never wait for each other, and every line is either
// logged or counted.
TEST_F(LogTest, ThreadsSharingASiteLoseNoLine)
{
    tq_timeline_logger_begin_step();
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < kLines; ++k)
                tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "fn", 60, "busy");
        });
    for (std::thread &t : threads)
        t.join();
    const uint64_t logged = (uint64_t)log.count("busy");
    tq_timeline_logger_begin_step();
    const uint64_t counted = all_left_out(log);
    EXPECT_EQ(logged + counted, (uint64_t)kThreads * kLines);
    EXPECT_GT(counted, 0u);
}
