// Helpers every layer's tests share: a capture of the log lines a call produces, a payload
// that counts how many of its kind are alive, and builders for the records that hold a
// fixed array of values (scales, tunings). Only foundation headers come in here, so a test
// of any layer may include it.
#ifndef TQ_TESTS_SUPPORT_H
#define TQ_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/refcount.h"

namespace test_support {

// ---- Log capture --------------------------------------------------------------------------

// One logged line: the whole text, and its level, function and message.
struct log_line {
    std::string text;
    std::string level;
    std::string func;
    std::string message;
};

// Splits "<seconds> <LEVEL padded> <func>:<line> <message>". The time stamp has no fixed
// width (it grows with the uptime), so fields are found by their separators.
inline log_line parse_log_line(const char *line, int length)
{
    log_line out;
    out.text.assign(line, (size_t)length);
    const std::string &s = out.text;
    const size_t level = s.find_first_not_of(' ', s.find(' '));
    if (level == std::string::npos)
        return out;
    const size_t level_end = std::min(s.find(' ', level), s.size());
    out.level = s.substr(level, level_end - level);
    const size_t head = s.find_first_not_of(' ', level_end);
    if (head == std::string::npos)
        return out;
    const size_t head_end = std::min(s.find(' ', head), s.size());
    out.func = s.substr(head, std::min(s.find(':', head), head_end) - head);
    out.message = head_end < s.size() ? s.substr(head_end + 1) : "";
    return out;
}

struct captured_log {
    std::mutex lock; // lines may come from any thread
    std::vector<log_line> lines;
};

inline captured_log &captured()
{
    static captured_log log;
    return log;
}

inline int capture_log_line(const char *line, int length)
{
    captured_log &log = captured();
    std::lock_guard<std::mutex> hold(log.lock);
    log.lines.push_back(parse_log_line(line, length));
    return length;
}

// Captures the lines up to `level` (INFO unless the test asks for DEBUG or less) while it
// lives; then the lines go back to standard output and the level to what it was. Ask for
// what was captured once the calls that log have returned.
class log_capture {
public:
    explicit log_capture(unsigned level = TQ_LOG_LEVEL_INFO)
    {
        clear();
        saved_level_ = tq_timeline_logger_get_log_level();
        tq_timeline_logger_set_log_level(level);
        tq_timeline_logger_set_log_callback(capture_log_line);
    }
    ~log_capture()
    {
        tq_timeline_logger_set_log_callback(nullptr);
        tq_timeline_logger_set_log_level(saved_level_);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> hold(captured().lock);
        captured().lines.clear();
    }
    const std::vector<log_line> &lines() const { return captured().lines; }
    size_t size() const { return lines().size(); }
    // The whole text of line i ("" past the end, with a failure).
    std::string text(size_t i) const
    {
        if (i < lines().size())
            return lines()[i].text;
        ADD_FAILURE() << "no log line " << i;
        return "";
    }
    // How many lines carry exactly this message.
    int count(const std::string &message) const
    {
        int n = 0;
        for (const log_line &l : lines())
            n += l.message == message;
        return n;
    }
    // True when a line has this level, function and message.
    bool has(const std::string &level, const std::string &func, const std::string &message) const
    {
        for (const log_line &l : lines())
            if (l.level == level && l.func == func && l.message == message)
                return true;
        return false;
    }
    // True when some line holds this text anywhere.
    bool contains(const std::string &text) const
    {
        for (const log_line &l : lines())
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // True when some line ends with this text (line breaks aside).
    bool has_line_ending(const std::string &text) const
    {
        for (const log_line &l : lines()) {
            size_t end = l.text.size();
            while (end > 0 && (l.text[end - 1] == '\n' || l.text[end - 1] == '\r'))
                --end;
            if (end >= text.size() && l.text.compare(end - text.size(), text.size(), text) == 0)
                return true;
        }
        return false;
    }
    // "LEVEL func message" for every line, for comparing a whole log at once.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const log_line &l : lines())
            out.push_back(l.level + " " + l.func + " " + l.message);
        return out;
    }

private:
    unsigned saved_level_;
};

// ---- Counting payload ---------------------------------------------------------------------

// A reference-counted payload that counts how many of its kind are alive and how many were
// freed, so that a test can check that every reference taken was given back exactly once.
struct counting_payload {
    tq_timeline_refcounted ref;
    int value;
};

inline std::atomic<int> counting_live{0};
inline std::atomic<int> counting_frees{0};

inline void counting_free(tq_timeline_refcounted *obj)
{
    --counting_live;
    ++counting_frees;
    free(obj);
}

inline counting_payload *counting_new(int value, bool copyable = true);

inline int counting_copy(tq_timeline_refcounted **out, const tq_timeline_refcounted *src)
{
    *out = &counting_new(reinterpret_cast<const counting_payload *>(src)->value)->ref;
    return 0;
}

// A payload with a count of 1 (the caller's reference); without a copy operation unless
// copyable.
inline counting_payload *counting_new(int value, bool copyable)
{
    auto *p = static_cast<counting_payload *>(calloc(1, sizeof(counting_payload)));
    tq_timeline_refcounted_init(&p->ref, counting_free);
    p->ref.copy = copyable ? counting_copy : nullptr;
    p->value = value;
    ++counting_live;
    return p;
}

inline int counting_value(const tq_timeline_refcounted *payload)
{
    return reinterpret_cast<const counting_payload *>(payload)->value;
}

// A fixture whose tests must end with no counting payload alive.
class counting_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        counting_live = 0;
        counting_frees = 0;
    }
    void TearDown() override { EXPECT_EQ(counting_live.load(), 0) << "payloads leaked or freed twice"; }
};

// ---- Records of a fixed value array -------------------------------------------------------

// The first `length` values of a record's array.
inline std::vector<double> values_of(const double *values, int length)
{
    return std::vector<double>(values, values + length);
}

// A zeroed record filled by its setter (the setter's last argument is the record's own
// extra field: a scale's octave length, a tuning's octave ratio).
template <typename Record, typename Extra>
Record record_of(int (*set)(Record *, const double *, int, Extra), std::vector<double> values, Extra extra)
{
    Record r;
    memset(&r, 0, sizeof r);
    set(&r, values.data(), (int)values.size(), extra);
    return r;
}

// The text a record's string writer gives.
template <typename Record>
std::string text_of(int (*get_string)(const Record *, char *, int), const Record &r)
{
    char buf[2048];
    get_string(&r, buf, sizeof buf);
    return buf;
}

// ---- Time ------------------------------------------------------------------------------

// Processor time of the calling thread, in seconds: how long a call held its thread, which
// tests running in parallel on a busy machine do not stretch as they stretch the wall clock.
inline double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Runs work on a new thread whose stack is exactly that many bytes and waits for it. The
// stack is its own memory: the C library may hand a thread a larger stack it kept from an
// earlier one.
inline void on_small_stack(size_t bytes, const std::function<void()> &work)
{
    void *stack = nullptr;
    ASSERT_EQ(posix_memalign(&stack, 4096, bytes), 0);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, bytes), 0);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    free(stack);
}

// ---- Memory --------------------------------------------------------------------------------

// Pages of [p, p + bytes) that are not in memory; -1 when the system cannot tell.
inline long missing_pages(const void *p, size_t bytes)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const uintptr_t first = (uintptr_t)p & ~(uintptr_t)(page - 1);
    const size_t pages = ((uintptr_t)p + bytes - first + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore((void *)first, pages * page, resident.data()) != 0)
        return -1;
    long missing = 0;
    for (unsigned char r : resident)
        missing += (r & 1) ? 0 : 1;
    return missing;
}

} // namespace test_support

#endif
