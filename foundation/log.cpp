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

// Formats the head of a line ("<seconds> <LEVEL> <func>:<line> ") for the clock reading us;
// the length the formatting reports (it can exceed what head holds).
int format_head(char (&head)[kHeadSize], int64_t us, const char *func, int line, unsigned level)
{
    const double seconds = (double)us / 1000000.0;

    char line_text[kLineNumberSize] = "";
    if (line >= 0)
        snprintf(line_text, sizeof line_text, "%d", line);

    char prefix[kPrefixSize];
    if (level <= TQ_LOG_LEVEL_DEBUG)
        snprintf(prefix, sizeof prefix, "%.4f %-8s ", seconds, TQ_LOG_LEVEL_NAMES[level]);
    else
        snprintf(prefix, sizeof prefix, "%.4f %u ", seconds, level);

    const char *sep = line < 0 ? "" : (func ? ":" : " ");
    const int n = snprintf(head, sizeof head, "%s%s%s%s ", prefix, func ? func : "", sep, line_text);
    return n < 0 ? 0 : n;
}

// Formats the message into body (TQ_LOG_LINE_SIZE bytes); the length the formatting reports.
int format_body(char *body, const char *fmt, va_list args)
{
    body[0] = '\0';
    if (!fmt)
        return 0;
    const int n = vsnprintf(body, TQ_LOG_LINE_SIZE, fmt, args);
    if (n < 0) {
        body[0] = '\0';
        return 0;
    }
    return n;
}

int format_line(char *dst, size_t size, int64_t us, const char *func, int line, unsigned level, const char *fmt,
                va_list args)
{
    if (size == 0)
        dst = nullptr;
    char head[kHeadSize];
    const int head_len = format_head(head, us, func, line, level);
    char body[TQ_LOG_LINE_SIZE];
    const int body_len = format_body(body, fmt, args);
    if (!dst)
        return head_len + body_len;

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

// A line on its way out. The message is formatted first, behind room for the head, so that
// a line that is counted instead of logged costs its message only; finish puts the head in
// front.
struct out_line {
    char text[kHeadSize + TQ_LOG_LINE_SIZE];
    size_t body; // characters of the message, at text + kHeadSize

    const char *message() const { return text + kHeadSize; }
    void put(const char *fmt, va_list args)
    {
        body = (size_t)clamp_reported(format_body(text + kHeadSize, fmt, args), TQ_LOG_LINE_SIZE);
    }
    // The whole line from text on; its length (at most TQ_LOG_LINE_SIZE - 1).
    int finish(int64_t us, const char *func, int line, unsigned level)
    {
        char head[kHeadSize];
        const size_t k = (size_t)clamp_reported(format_head(head, us, func, line, level), kHeadSize);
        const size_t m = body < TQ_LOG_LINE_SIZE - 1 - k ? body : TQ_LOG_LINE_SIZE - 1 - k;
        memmove(text + k, text + kHeadSize, m);
        memcpy(text, head, k);
        text[k + m] = '\0';
        return (int)(k + m);
    }
};

int emit(tq_timeline_log *log, const char *buffer, int n)
{
    const tq_timeline_log_callback callback = log->callback.load(std::memory_order_relaxed);
    if (callback)
        return callback(buffer, n);
    printf("%s\n", buffer);
    return n;
}

int emit_line(tq_timeline_log *log, out_line *l, int64_t us, const char *func, int line, unsigned level)
{
    const int n = l->finish(us, func, line, level);
    return emit(log, l->text, n);
}

// Formats and emits one line at once.
__attribute__((format(printf, 6, 7))) void emit_formatted(tq_timeline_log *log, int64_t us, const char *func, int line,
                                                          unsigned level, const char *fmt, ...)
{
    out_line l;
    va_list args;
    va_start(args, fmt);
    l.put(fmt, args);
    va_end(args);
    emit_line(log, &l, us, func, line, level);
}

// ---- Repeats ----
//
// A message that can come once per event (a full queue, a name a track lacks, a script
// failing the same way) would otherwise put hundreds of thousands of lines a second on the
// host's log, which is I/O on the host's own threads. Lines at the levels that are on by
// default (CRITICAL to INFO) are told apart by where they are logged (function, line and
// level: a site) and looked at in windows: a window lasts until the next control step
// begins (tq_timeline_logger_begin_step), or a second where no step comes. In its window a
// site logs a text once: the same text again is counted instead; and a site logs at most
// kSiteLines lines a second whatever they say. When a window in which lines were left out
// is over, one line of that site says how many: the next step brings it, or the site's
// next line, or any later line at those levels.
//
// Sites live in a fixed table, taken by a compare-and-swap of their key and then used under
// a try-lock: a line that finds its site busy (another thread logging there at that very
// moment) or finds no free site is logged whole, so no caller ever waits. DEBUG lines and
// the levels outside the five are never counted: the render path may log at DEBUG, and
// whoever turns DEBUG on asks for every line.

constexpr int64_t kSecondUs = 1000000;
constexpr uint32_t kSiteLines = 100; // a second
constexpr int kTexts = 8;            // texts of its window a site remembers
constexpr int kSites = 2048;
constexpr int kProbes = 32;
constexpr size_t kFuncSize = 64;

struct site {
    std::atomic<uint64_t> key{0}; // 0 while free
    std::atomic<bool> busy{false};
    // Written under busy.
    char func[kFuncSize]{};
    bool has_func = false;
    int line = 0;
    unsigned level = 0;
    tq_timeline_log *log = nullptr;
    bool open = false;        // a window runs
    uint32_t epoch = 0;       // of the callback the window began under
    uint32_t step = 0;        // the step it began in
    int64_t start = 0;        // µs
    uint32_t logged = 0;      // texts logged in the window
    uint64_t left_out = 0;    // lines counted in the window
    uint64_t texts[kTexts]{}; // hashes of the last texts logged in the window
    int64_t second = 0;       // when the site's current second began (µs)
    uint32_t in_second = 0;   // lines it logged in that second
};

site g_sites[kSites];
// Changed with the callback: a new destination starts every site afresh, and what the old
// one did not hear of is dropped.
std::atomic<uint32_t> g_epoch{1};
std::atomic<uint32_t> g_step{1};
// Some window with lines left out may be over at this time (µs); INT64_MAX: none is open.
std::atomic<int64_t> g_due{INT64_MAX};

bool foldable(unsigned level)
{
    return level >= TQ_LOG_LEVEL_CRITICAL && level <= TQ_LOG_LEVEL_INFO;
}

uint64_t mix(uint64_t h, const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ (uint8_t)text[i]) * 1099511628211ull;
    return h;
}

uint64_t site_key(const char *func, int line, unsigned level)
{
    uint64_t h = 1469598103934665603ull;
    if (func)
        h = mix(h, func, strnlen(func, kFuncSize - 1));
    h = (h ^ (uint32_t)line) * 1099511628211ull;
    h = (h ^ level) * 1099511628211ull;
    return h != 0 ? h : 1;
}

bool try_lock(site *s)
{
    return !s->busy.exchange(true, std::memory_order_acquire);
}

void unlock(site *s)
{
    s->busy.store(false, std::memory_order_release);
}

// The site of the key, taken when it is new; nullptr when the table has no room near it.
site *find_site(uint64_t key)
{
    for (int probe = 0; probe < kProbes; ++probe) {
        site *s = &g_sites[(key + (uint64_t)probe) % kSites];
        uint64_t seen = s->key.load(std::memory_order_acquire);
        if (seen == 0 && s->key.compare_exchange_strong(seen, key, std::memory_order_acq_rel))
            return s;
        if (seen == key)
            return s;
    }
    return nullptr;
}

void due_by(int64_t when)
{
    int64_t due = g_due.load(std::memory_order_relaxed);
    while (when < due && !g_due.compare_exchange_weak(due, when, std::memory_order_relaxed)) {
    }
}

// What a window that is over left out, to be told once the site is unlocked.
struct told {
    uint64_t count = 0;
    int64_t window = 0;
    tq_timeline_log *log = nullptr;
    char func[kFuncSize];
    bool has_func = false;
    int line = 0;
    unsigned level = 0;
};

// Whether the site logged as many lines as it may in its current second.
bool capped(const site *s, int64_t now)
{
    return now - s->second < kSecondUs && s->in_second >= kSiteLines;
}

// Closes the site's window when it is over: a step began since (unless the site is at its
// lines for the second: a flood then gets one count line a second, not one a step), or it
// has lasted a second. What it left out goes to *out unless it was meant for an earlier
// callback; that count line is one of the site's lines for the second. Under the site's lock.
void close_window(site *s, int64_t now, told *out)
{
    const uint32_t epoch = g_epoch.load(std::memory_order_relaxed);
    if (!s->open || (s->epoch == epoch && now - s->start < kSecondUs &&
                     (s->step == g_step.load(std::memory_order_relaxed) || capped(s, now))))
        return;
    if (s->epoch == epoch && s->left_out > 0) {
        s->in_second++;
        out->count = s->left_out;
        out->window = now - s->start;
        out->log = s->log;
        memcpy(out->func, s->func, sizeof out->func);
        out->has_func = s->has_func;
        out->line = s->line;
        out->level = s->level;
    }
    s->open = false;
}

void tell(const told &t)
{
    if (t.count == 0)
        return;
    // It goes out even when the level was lowered since: it ends what was logged.
    emit_formatted(t.log, tq_timeline_microseconds_get(), t.has_func ? t.func : nullptr, t.line, t.level,
                   "Lines left out of the log from here in the last %.3f s: %llu", (double)t.window / 1000000.0,
                   (unsigned long long)t.count);
}

// Tells what every window that is over left out.
void tell_due(int64_t now)
{
    g_due.store(INT64_MAX, std::memory_order_relaxed);
    for (site &s : g_sites) {
        if (s.key.load(std::memory_order_acquire) == 0)
            continue;
        if (!try_lock(&s)) {
            due_by(now); // look again at the next line or step
            continue;
        }
        told t;
        close_window(&s, now, &t);
        if (s.open && s.left_out > 0)
            due_by(s.start + kSecondUs);
        unlock(&s);
        tell(t);
    }
}

void tell_due_if_any(int64_t now)
{
    if (now >= 0 && now >= g_due.load(std::memory_order_relaxed))
        tell_due(now);
}

// Whether the line is left out: its site logged the text in this window, or as many lines
// as it may this second. Under the site's lock; the message is put in l when it was read.
bool leave_out(site *s, int64_t now, out_line *l, const char *fmt, va_list args)
{
    if (now - s->second >= kSecondUs) {
        s->second = now;
        s->in_second = 0;
    }
    if (s->in_second >= kSiteLines)
        return true;
    l->put(fmt, args);
    const uint64_t text = mix(1469598103934665603ull, l->message(), l->body);
    const uint32_t known = s->logged < kTexts ? s->logged : kTexts;
    for (uint32_t k = 0; k < known; ++k)
        if (s->texts[k] == text)
            return true;
    s->texts[s->logged++ % kTexts] = text;
    s->in_second++;
    return false;
}

// Logs one line at a level that repeats are counted at: emitted, counted, or emitted whole
// when its site cannot be used.
int log_counted(tq_timeline_log *log, const char *func, int line, unsigned level, const char *fmt, va_list args)
{
    const int64_t now = tq_timeline_microseconds_get();
    tell_due_if_any(now);
    out_line l;
    site *s = now >= 0 ? find_site(site_key(func, line, level)) : nullptr;
    if (!s || !try_lock(s)) {
        l.put(fmt, args);
        return emit_line(log, &l, now, func, line, level);
    }
    told before;
    close_window(s, now, &before);
    if (!s->open) {
        const uint32_t epoch = g_epoch.load(std::memory_order_relaxed);
        if (s->epoch != epoch) {
            s->second = now;
            s->in_second = 0;
        }
        s->open = true;
        s->epoch = epoch;
        s->step = g_step.load(std::memory_order_relaxed);
        s->start = now;
        s->logged = 0;
        s->left_out = 0;
        s->log = log;
        s->has_func = func != nullptr;
        snprintf(s->func, sizeof s->func, "%s", func ? func : "");
        s->line = line;
        s->level = level;
    }
    const bool left_out = leave_out(s, now, &l, fmt, args);
    if (left_out && s->left_out++ == 0)
        due_by(s->start + kSecondUs);
    unlock(s);
    tell(before);
    return left_out ? 0 : emit_line(log, &l, now, func, line, level);
}

} // namespace

int tq_timeline_logger_formatva(char *dst, size_t size, const char *func, int line, unsigned level, const char *fmt,
                                va_list args)
{
    return format_line(dst, size, tq_timeline_microseconds_get(), func, line, level, fmt, args);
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
    if (foldable(level))
        return log_counted(log, func, line, level, fmt, args);
    out_line l;
    l.put(fmt, args);
    return emit_line(log, &l, tq_timeline_microseconds_get(), func, line, level);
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

void tq_timeline_logger_begin_step(void)
{
    g_step.fetch_add(1, std::memory_order_relaxed);
    if (g_due.load(std::memory_order_relaxed) != INT64_MAX)
        tell_due(tq_timeline_microseconds_get());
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
    g_epoch.fetch_add(1, std::memory_order_relaxed);
}
