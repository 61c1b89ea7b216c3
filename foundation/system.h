// Thin wrappers over the operating system: clock, sleeping, files and streams, recursive
// mutexes, threads and pseudo-random numbers. Failed system calls are logged on
// TQ_DEFAULT_LOG with the system's error text and answered with a status code.
#ifndef TQ_FOUNDATION_SYSTEM_H
#define TQ_FOUNDATION_SYSTEM_H

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "foundation/monotonic.h"

// Sleeps us microseconds when us > 0.
void tq_timeline_microseconds_sleep(int64_t us);

// Reads everything left in stream. With out set, the bytes go to a heap buffer stored in
// *out (the caller frees it), followed by a NUL when nul_terminate is set; an empty stream
// stores nullptr. Returns the size (NUL not counted); -31 on a read error, -4 when the size
// would pass the largest int64, -2 out of memory. With out nullptr only the size is returned.
int64_t tq_timeline_read_stream(FILE *stream, void **out, bool nul_terminate);
// Reads the file at path whole, as tq_timeline_read_stream. -3 when it does not exist, -31
// when it cannot be opened for another reason.
int64_t tq_timeline_read_file(const char *path, void **out, bool nul_terminate);
// Writes size bytes in pieces of at most 1048576 bytes. The bytes written, or -31 as soon
// as the stream reports an error or stops making progress.
int64_t tq_timeline_write_stream(FILE *stream, const void *data, int64_t size);
// Creates or truncates path and writes data to it. -3 when the path does not exist, -31
// for other open, write or close errors.
int64_t tq_timeline_write_file(const char *path, const void *data, int64_t size);

// A heap-allocated recursive mutex: the thread that holds it may lock it again and must
// unlock it as often. The engine's only lock type.
typedef struct tq_timeline_mutex tq_timeline_mutex;

// A new mutex, or nullptr (logged).
tq_timeline_mutex *tq_timeline_mutex_new(void);
// Destroys and releases m (nullptr is ignored); it must be unlocked.
void tq_timeline_mutex_free(tq_timeline_mutex *m);
// 0; -1 on a system error (logged). Blocks while another thread holds m.
int tq_timeline_mutex_lock(tq_timeline_mutex *m);
// 0 when locked; -6 (Busy) when another thread holds m, without logging; -1 on another
// error (logged). Never allocates or blocks: the audio thread's only way to lock.
int tq_timeline_mutex_trylock(tq_timeline_mutex *m);
// Tries and yields until locked (0) or timeout microseconds have passed (-6); -1 on a
// system error (logged). Never blocks in the system.
int tq_timeline_mutex_lock_timeout(tq_timeline_mutex *m, int64_t timeout);
// 0; -1 on a system error (logged).
int tq_timeline_mutex_unlock(tq_timeline_mutex *m);

typedef int (*tq_timeline_thread_fn)(void *arg);

// A started thread: the system handle, the function it runs and that function's argument.
struct tq_timeline_thread {
    pthread_t thread;
    tq_timeline_thread_fn func;
    void *arg;
};

// A new thread running func(arg), or nullptr (logged at CRITICAL).
tq_timeline_thread *tq_timeline_thread_start(tq_timeline_thread_fn func, void *arg);
// Waits for the thread, releases the record and returns func's result; 0 for nullptr; -1 when
// the join fails (logged; the record is released anyway).
int tq_timeline_thread_join(tq_timeline_thread *thread);
// Gives up the processor. 0, or -1 (logged).
int tq_timeline_thread_yield(void);

// Uniform in [0, 1) from the system's 48-bit generator (not seeded by the engine, not
// synchronised between threads).
double tq_timeline_random(void);
// Spread over the whole int range, negative about half of the time.
int tq_timeline_random_int(void);
// 0..4294967294.
uint32_t tq_timeline_random_uint(void);

#endif
