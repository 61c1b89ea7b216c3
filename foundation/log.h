// The leveled logger. One process-wide instance, TQ_DEFAULT_LOG, receives every module's lines.
//
// Repeats are counted, not logged. Lines at the levels from CRITICAL to INFO are told apart
// by their call site (function, line and level) and looked at in windows, each lasting until
// the next control step begins or, without steps, a second: within its window a site logs a
// text once and counts it when it comes again, and a site logs at most 100 lines a second.
// When a window in which lines were left out is over, one line of that site gives their
// number. The first time a text comes it is logged at once and whole. Installing a callback
// starts every site afresh. DEBUG lines and levels outside the five are never counted. No
// call waits for another thread: a site that another thread is using at that moment logs the
// line whole.
#ifndef TQ_FOUNDATION_LOG_H
#define TQ_FOUNDATION_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef uint32_t tq_timeline_log_level;
enum {
    TQ_LOG_LEVEL_NONE = 0,
    TQ_LOG_LEVEL_CRITICAL = 1,
    TQ_LOG_LEVEL_ERROR = 2,
    TQ_LOG_LEVEL_WARNING = 3,
    TQ_LOG_LEVEL_INFO = 4,
    TQ_LOG_LEVEL_DEBUG = 5,
};

extern const char *const TQ_LOG_LEVEL_NAMES[6];

typedef int (*tq_timeline_log_callback)(const char *line, int length);

// The host may change level and callback from any thread while others log; atomics keep
// that race benign (a line in flight may still use the old setting).
struct tq_timeline_log {
    std::atomic<uint32_t> level;
    std::atomic<tq_timeline_log_callback> callback;
};

extern tq_timeline_log TQ_DEFAULT_LOG;

// Size of the buffer an emitted line is formatted into: a line holds at most 8191 characters.
#define TQ_LOG_LINE_SIZE 8192

// The five level entry points and logv/logva: 0 when the level filters the line out or it is
// counted as a repeat; otherwise the callback's result, or the characters written to
// standard output.
int tq_timeline_logger_critical(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tq_timeline_logger_error(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tq_timeline_logger_warning(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tq_timeline_logger_info(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tq_timeline_logger_debug(tq_timeline_log *log, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

int tq_timeline_logger_logv(tq_timeline_log *log, const char *func, int line, unsigned level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int tq_timeline_logger_logva(tq_timeline_log *log, const char *func, int line, unsigned level, const char *fmt,
                             va_list args);

// Formats one line into dst without emitting it. With dst nullptr or size 0 returns the full
// length the line would have and writes nothing; otherwise the characters written.
int tq_timeline_logger_formatv(char *dst, size_t size, const char *func, int line, unsigned level, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
int tq_timeline_logger_formatva(char *dst, size_t size, const char *func, int line, unsigned level, const char *fmt,
                                va_list args);

// Emits msg literally (percent signs are not interpreted); nullptr counts as the empty text.
int tq_timeline_default_logger_log(const char *func, int line, unsigned level, const char *msg);

// A control step begins: every site's window ends, and each that left lines out says how
// many in one line. Called on the control side once per scheduling cycle, never by the render
// thread.
void tq_timeline_logger_begin_step(void);

void tq_timeline_logger_set_log_level(unsigned level);
unsigned tq_timeline_logger_get_log_level(void);
void tq_timeline_logger_set_log_callback(tq_timeline_log_callback callback);

#define TQ_LOG_CRITICAL(fmt, ...) \
    tq_timeline_logger_critical(&TQ_DEFAULT_LOG, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TQ_LOG_ERROR(fmt, ...) \
    tq_timeline_logger_error(&TQ_DEFAULT_LOG, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TQ_LOG_WARNING(fmt, ...) \
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TQ_LOG_INFO(fmt, ...) \
    tq_timeline_logger_info(&TQ_DEFAULT_LOG, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TQ_LOG_DEBUG(fmt, ...) \
    tq_timeline_logger_debug(&TQ_DEFAULT_LOG, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
