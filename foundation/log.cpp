#include "foundation/log.h"

#include <cstdio>
#include <cstring>

#include "foundation/monotonic.h"

const char *const TQ_LOG_LEVEL_NAMES[6] = {"NONE", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

tq_timeline_log TQ_DEFAULT_LOG = {{TQ_LOG_LEVEL_INFO}, {nullptr}};

namespace {

constexpr size_t kPrefixSize = 64;
constexpr size_t kHeadSize = 128;
constexpr size_t kLineNumberSize = 16;

int clamp_reported(int n, size_t cap)
{
    if (n < 0)
        return 0;
    return (size_t)n < cap ? n : (int)(cap - 1);
}

} // namespace

int tq_timeline_logger_formatva(char *dst, size_t size, const char *func, int line, unsigned level, const char *fmt,
                                va_list args)
{
    if (size == 0)
        dst = nullptr;
    const double seconds = (double)tq_timeline_microseconds_get() / 1000000.0;

    char line_text[kLineNumberSize] = "";
    if (line >= 0)
        snprintf(line_text, sizeof line_text, "%d", line);

    char prefix[kPrefixSize];
    if (level <= TQ_LOG_LEVEL_DEBUG)
        snprintf(prefix, sizeof prefix, "%.4f %-8s ", seconds, TQ_LOG_LEVEL_NAMES[level]);
    else
        snprintf(prefix, sizeof prefix, "%.4f %u ", seconds, level);

    const char *sep = line < 0 ? "" : (func ? ":" : " ");
    char head[kHeadSize];
    const int head_len = snprintf(head, sizeof head, "%s%s%s%s ", prefix, func ? func : "", sep, line_text);

    char body[TQ_LOG_LINE_SIZE];
    body[0] = '\0';
    int body_len = 0;
    if (fmt) {
        body_len = vsnprintf(body, sizeof body, fmt, args);
        if (body_len < 0) {
            body[0] = '\0';
            body_len = 0;
        }
    }

    if (!dst)
        return (head_len < 0 ? 0 : head_len) + body_len;

    const size_t head_have = (size_t)clamp_reported(head_len, kHeadSize);
    const size_t body_have = (size_t)clamp_reported(body_len, sizeof body);
    const size_t k = head_have < size - 1 ? head_have : size - 1;
    const size_t room = size - 1 - k;
    const size_t m = body_have < room ? body_have : room;
    memcpy(dst, head, k);
    memcpy(dst + k, body, m);
    dst[k + m] = '\0';
    return (int)(k + m);
}

int tq_timeline_logger_formatv(char *dst, size_t size, const char *func, int line, unsigned level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = tq_timeline_logger_formatva(dst, size, func, line, level, fmt, args);
    va_end(args);
    return n;
}

int tq_timeline_logger_logva(tq_timeline_log *log, const char *func, int line, unsigned level, const char *fmt,
                             va_list args)
{
    if (!log || log->level.load(std::memory_order_relaxed) < level)
        return 0;
    char buffer[TQ_LOG_LINE_SIZE];
    const int n = tq_timeline_logger_formatva(buffer, sizeof buffer, func, line, level, fmt, args);
    const tq_timeline_log_callback callback = log->callback.load(std::memory_order_relaxed);
    if (callback)
        return callback(buffer, n);
    printf("%s\n", buffer);
    return n;
}

int tq_timeline_logger_logv(tq_timeline_log *log, const char *func, int line, unsigned level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = tq_timeline_logger_logva(log, func, line, level, fmt, args);
    va_end(args);
    return n;
}

#define TQ_LOGGER_ENTRY(name, level_value)                                                 \
    int name(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)       \
    {                                                                                      \
        if (!log || log->level.load(std::memory_order_relaxed) < (level_value))            \
            return 0;                                                                      \
        va_list args;                                                                      \
        va_start(args, fmt);                                                               \
        const int n = tq_timeline_logger_logva(log, func, line, (level_value), fmt, args); \
        va_end(args);                                                                      \
        return n;                                                                          \
    }

TQ_LOGGER_ENTRY(tq_timeline_logger_critical, TQ_LOG_LEVEL_CRITICAL)
TQ_LOGGER_ENTRY(tq_timeline_logger_error, TQ_LOG_LEVEL_ERROR)
TQ_LOGGER_ENTRY(tq_timeline_logger_warning, TQ_LOG_LEVEL_WARNING)
TQ_LOGGER_ENTRY(tq_timeline_logger_info, TQ_LOG_LEVEL_INFO)
TQ_LOGGER_ENTRY(tq_timeline_logger_debug, TQ_LOG_LEVEL_DEBUG)

int tq_timeline_default_logger_log(const char *func, int line, unsigned level, const char *msg)
{
    return tq_timeline_logger_logv(&TQ_DEFAULT_LOG, func, line, level, "%s", msg ? msg : "");
}

void tq_timeline_logger_set_log_level(unsigned level)
{
    TQ_DEFAULT_LOG.level.store(level, std::memory_order_relaxed);
}

unsigned tq_timeline_logger_get_log_level(void)
{
    return TQ_DEFAULT_LOG.level.load(std::memory_order_relaxed);
}

void tq_timeline_logger_set_log_callback(tq_timeline_log_callback callback)
{
    TQ_DEFAULT_LOG.callback.store(callback, std::memory_order_relaxed);
}
