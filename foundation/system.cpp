#include "foundation/system.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"

struct tq_timeline_mutex {
    pthread_mutex_t mutex;
};

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kReadGrowth = 1048576;
constexpr int64_t kWritePiece = 1048576;
// The longest single sleep handed to the system; longer sleeps are made of several.
constexpr int64_t kSleepPiece = 1000000;

// strerror_r comes in two forms (GNU returns the text, POSIX fills the buffer); these
// overloads pick whichever the C library provides.
[[maybe_unused]] const char *error_text_of(const char *result, const char *)
{
    return result;
}

[[maybe_unused]] const char *error_text_of(int result, const char *buf)
{
    return result == 0 ? buf : "Unknown error";
}

struct error_text {
    char buf[256];
    const char *text;
    explicit error_text(int err)
    {
        buf[0] = '\0';
        text = error_text_of(strerror_r(err, buf, sizeof buf), buf);
    }
};

} // namespace

void tq_timeline_microseconds_sleep(int64_t us)
{
    while (us > 0) {
        const int64_t piece = us < kSleepPiece ? us : kSleepPiece;
        usleep((useconds_t)piece);
        us -= piece;
    }
}

int64_t tq_timeline_read_stream(FILE *stream, void **out, bool nul_terminate)
{
    if (stream == nullptr)
        return TQ_TIMELINE_ERR_INVALID_IO;
    clearerr(stream);
    unsigned char chunk[kReadChunk];
    unsigned char *buffer = nullptr;
    size_t capacity = 0;
    int64_t total = 0;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof chunk, stream);
        if (ferror(stream)) {
            const int err = errno;
            free(buffer);
            TQ_LOG_ERROR("fread returned an error: %s", error_text(err).text);
            return TQ_TIMELINE_ERR_INVALID_IO;
        }
        if ((uint64_t)got > (uint64_t)(INT64_MAX - total)) {
            free(buffer);
            return TQ_TIMELINE_ERR_OVERFLOW;
        }
        if (out != nullptr && got > 0) {
            if ((size_t)total + got > capacity) {
                unsigned char *grown = (unsigned char *)realloc(buffer, capacity + kReadGrowth);
                if (grown == nullptr) {
                    free(buffer);
                    return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
                }
                buffer = grown;
                capacity += kReadGrowth;
            }
            memcpy(buffer + total, chunk, got);
        }
        total += (int64_t)got;
        if (got < sizeof chunk)
            break;
    }
    if (out == nullptr)
        return total;
    if (total == 0) {
        free(buffer);
        *out = nullptr;
        return 0;
    }
    const size_t want = (size_t)total + (nul_terminate ? 1 : 0);
    unsigned char *exact = (unsigned char *)realloc(buffer, want);
    if (exact == nullptr) {
        free(buffer);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (nul_terminate)
        exact[total] = '\0';
    *out = exact;
    return total;
}

int64_t tq_timeline_read_file(const char *path, void **out, bool nul_terminate)
{
    if (path == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        const int err = errno;
        TQ_LOG_ERROR("Could not open \"%s\" for reading: %s", path, error_text(err).text);
        return err == ENOENT ? TQ_TIMELINE_ERR_NOT_FOUND : TQ_TIMELINE_ERR_INVALID_IO;
    }
    const int64_t result = tq_timeline_read_stream(f, out, nul_terminate);
    fclose(f);
    return result;
}

int64_t tq_timeline_write_stream(FILE *stream, const void *data, int64_t size)
{
    if (size <= 0)
        return 0;
    if (stream == nullptr || data == nullptr)
        return TQ_TIMELINE_ERR_INVALID_IO;
    const unsigned char *bytes = (const unsigned char *)data;
    int64_t written = 0;
    while (written < size) {
        const int64_t left = size - written;
        const size_t piece = (size_t)(left < kWritePiece ? left : kWritePiece);
        const size_t n = fwrite(bytes + written, 1, piece, stream);
        if (ferror(stream)) {
            const int err = errno;
            TQ_LOG_ERROR("fwrite returned an error: %s", error_text(err).text);
            return TQ_TIMELINE_ERR_INVALID_IO;
        }
        // A stream that takes nothing and reports nothing would keep this loop going forever.
        if (n == 0) {
            TQ_LOG_ERROR("fwrite made no progress");
            return TQ_TIMELINE_ERR_INVALID_IO;
        }
        written += (int64_t)n;
    }
    return written;
}

int64_t tq_timeline_write_file(const char *path, const void *data, int64_t size)
{
    if (path == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        const int err = errno;
        TQ_LOG_ERROR("Could not open \"%s\" for writing: %s", path, error_text(err).text);
        return err == ENOENT ? TQ_TIMELINE_ERR_NOT_FOUND : TQ_TIMELINE_ERR_INVALID_IO;
    }
    const int64_t result = tq_timeline_write_stream(f, data, size);
    // Buffered bytes reach the file only on close; a failing close loses them.
    if (fclose(f) != 0 && result >= 0) {
        const int err = errno;
        TQ_LOG_ERROR("fclose returned an error: %s", error_text(err).text);
        return TQ_TIMELINE_ERR_INVALID_IO;
    }
    return result;
}

tq_timeline_mutex *tq_timeline_mutex_new(void)
{
    tq_timeline_mutex *m = (tq_timeline_mutex *)calloc(1, sizeof *m);
    if (m == nullptr) {
        TQ_LOG_CRITICAL("Could not allocate memory for mutex.");
        return nullptr;
    }
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_mutexattr_init returned an error: %s", error_text(err).text);
        free(m);
        return nullptr;
    }
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_mutexattr_settype returned an error: %s", error_text(err).text);
        pthread_mutexattr_destroy(&attr);
        free(m);
        return nullptr;
    }
    err = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_mutex_init returned an error: %s", error_text(err).text);
        free(m);
        return nullptr;
    }
    return m;
}

void tq_timeline_mutex_free(tq_timeline_mutex *m)
{
    if (m == nullptr)
        return;
    const int err = pthread_mutex_destroy(&m->mutex);
    if (err != 0)
        TQ_LOG_ERROR("pthread_mutex_destroy returned an error: %s", error_text(err).text);
    free(m);
}

int tq_timeline_mutex_lock(tq_timeline_mutex *m)
{
    if (m == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int err = pthread_mutex_lock(&m->mutex);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_mutex_lock returned an error: %s", error_text(err).text);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    return 0;
}

int tq_timeline_mutex_trylock(tq_timeline_mutex *m)
{
    if (m == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int err = pthread_mutex_trylock(&m->mutex);
    if (err == 0)
        return 0;
    if (err == EBUSY)
        return TQ_TIMELINE_ERR_BUSY;
    TQ_LOG_ERROR("pthread_mutex_trylock returned an error: %s", error_text(err).text);
    return TQ_TIMELINE_ERR_GENERIC;
}

int tq_timeline_mutex_lock_timeout(tq_timeline_mutex *m, int64_t timeout)
{
    if (m == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int64_t start = tq_timeline_microseconds_get();
    for (;;) {
        const int err = pthread_mutex_trylock(&m->mutex);
        if (err == 0)
            return 0;
        if (err != EBUSY) {
            TQ_LOG_ERROR("pthread_mutex_lock returned an error: %s", error_text(err).text);
            return TQ_TIMELINE_ERR_GENERIC;
        }
        const int64_t now = tq_timeline_microseconds_get();
        // Without a readable clock the wait could never end: give up at once.
        if (start < 0 || now < 0 || tq_timeline_sat_sub_i64(now, start) >= timeout)
            return TQ_TIMELINE_ERR_BUSY;
        tq_timeline_thread_yield();
    }
}

int tq_timeline_mutex_unlock(tq_timeline_mutex *m)
{
    if (m == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int err = pthread_mutex_unlock(&m->mutex);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_mutex_unlock returned an error: %s", error_text(err).text);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    return 0;
}

static void *tq_timeline_thread_func_wrapper_(void *arg)
{
    const tq_timeline_thread *t = (const tq_timeline_thread *)arg;
    const int result = t->func ? t->func(t->arg) : 0;
    return (void *)(intptr_t)result;
}

tq_timeline_thread *tq_timeline_thread_start(tq_timeline_thread_fn func, void *arg)
{
    tq_timeline_thread *t = (tq_timeline_thread *)calloc(1, sizeof *t);
    if (t == nullptr) {
        TQ_LOG_CRITICAL("Could not allocate memory for thread.");
        return nullptr;
    }
    t->func = func;
    t->arg = arg;
    const int err = pthread_create(&t->thread, nullptr, tq_timeline_thread_func_wrapper_, t);
    if (err != 0) {
        TQ_LOG_CRITICAL("pthread_create returned an error: %s", error_text(err).text);
        free(t);
        return nullptr;
    }
    return t;
}

int tq_timeline_thread_join(tq_timeline_thread *thread)
{
    if (thread == nullptr)
        return 0;
    void *result = nullptr;
    const int err = pthread_join(thread->thread, &result);
    free(thread);
    if (err != 0) {
        TQ_LOG_ERROR("pthread_join returned an error: %s", error_text(err).text);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    return (int)(intptr_t)result;
}

int tq_timeline_thread_yield(void)
{
    if (sched_yield() != 0) {
        const int err = errno;
        TQ_LOG_ERROR("sched_yield returned an error: %s", error_text(err).text);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    return 0;
}

double tq_timeline_random(void)
{
    return drand48();
}

int tq_timeline_random_int(void)
{
    const double x = 2.0 * tq_timeline_random() - 1.0;
    return tq_timeline_double_to_i32(x >= 0 ? x * 2147483647.0 : x * 2147483648.0);
}

uint32_t tq_timeline_random_uint(void)
{
    const double v = tq_timeline_random() * 4294967295.0;
    return v <= 0 ? 0u : (v >= 4294967295.0 ? 4294967295u : (uint32_t)v);
}
