/*
 * Tests the platform layer: the microsecond clock and sleep, whole-file reads and writes with
 * their error codes, stream writes, a recursive mutex with try and timed locks taken from other
 * threads, thread start and join with the function's result, and the random generators' ranges.
 * temp_dir gives each file test a fresh directory that its destructor deletes. log_capture counts
 * log messages, so tests can check which failures are logged and that busy answers aren't.
 */
#include "foundation/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "foundation/log.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/tq_system_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char *name) const { return path + "/" + name; }
};

TEST(SystemClock, MonotonicAndSleeps)
{
    const int64_t a = tq_timeline_microseconds_get();
    tq_timeline_microseconds_sleep(2000);
    const int64_t b = tq_timeline_microseconds_get();
    EXPECT_GE(a, 0); // a clock read succeeded, whatever the uptime
    EXPECT_GE(b - a, 2000);
    tq_timeline_microseconds_sleep(-5); // returns at once
}

TEST(SystemFiles, ReadsMissingEmptySmallAndLargeFiles)
{
    temp_dir dir;
    // A non-null marker shows that a missing file leaves the destination untouched, while an empty
    // file sets it to null.
    void *data = (void *)1;
    EXPECT_EQ(tq_timeline_read_file(dir.file("missing").c_str(), &data, false), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(data, (void *)1);

    ASSERT_EQ(tq_timeline_write_file(dir.file("empty").c_str(), "", 0), 0);
    EXPECT_EQ(tq_timeline_read_file(dir.file("empty").c_str(), &data, true), 0);
    EXPECT_EQ(data, nullptr);

    ASSERT_EQ(tq_timeline_write_file(dir.file("ten").c_str(), "0123456789", 10), 10);
    ASSERT_EQ(tq_timeline_read_file(dir.file("ten").c_str(), &data, true), 10);
    // With the third argument true, a NUL follows the data, so 11 bytes compare.
    EXPECT_EQ(memcmp(data, "0123456789", 11), 0); // the 11th byte is the NUL
    free(data);

    // Larger than one growth step, and not a multiple of the read chunk.
    std::vector<unsigned char> big(3 * 1048576 + 12345);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (unsigned char)(i * 7 + (i >> 13));
    ASSERT_EQ(tq_timeline_write_file(dir.file("big").c_str(), big.data(), (int64_t)big.size()), (int64_t)big.size());
    ASSERT_EQ(tq_timeline_read_file(dir.file("big").c_str(), &data, false), (int64_t)big.size());
    EXPECT_EQ(memcmp(data, big.data(), big.size()), 0);
    free(data);
    // Only the size without a destination.
    EXPECT_EQ(tq_timeline_read_file(dir.file("big").c_str(), nullptr, false), (int64_t)big.size());
}

TEST(SystemFiles, OpenErrorsAreDistinguished)
{
    test_support::log_capture logs(TQ_LOG_LEVEL_DEBUG);
    temp_dir dir;
    // A missing directory on the path gives NOT_FOUND, while a directory as the target gives
    // INVALID_IO; each of the three failures logs at least once.
    EXPECT_EQ(tq_timeline_write_file(dir.file("no/such/dir").c_str(), "x", 1), TQ_TIMELINE_ERR_NOT_FOUND);
    // A directory opens for reading but cannot be read.
    EXPECT_EQ(tq_timeline_read_file(dir.path.c_str(), nullptr, false), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_EQ(tq_timeline_write_file(dir.path.c_str(), "x", 1), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_GE((int)logs.size(), 3);
}

TEST(SystemFiles, StreamWriteReportsErrors)
{
    test_support::log_capture logs(TQ_LOG_LEVEL_DEBUG);
    // A stream opened only for reading refuses writes.
    FILE *f = fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tq_timeline_write_stream(f, "abc", 3), TQ_TIMELINE_ERR_INVALID_IO);
    fclose(f);
    // A zero-length write returns 0.
    EXPECT_EQ(tq_timeline_write_stream(stdout, "abc", 0), 0);
}

TEST(SystemMutex, RecursiveAndTryLockFromAnotherThread)
{
    test_support::log_capture logs(TQ_LOG_LEVEL_DEBUG);
    tq_timeline_mutex *m = tq_timeline_mutex_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tq_timeline_mutex_lock(m), 0);
    // The holder locking again succeeds, so the mutex counts two holds and needs two unlocks.
    EXPECT_EQ(tq_timeline_mutex_trylock(m), 0); // the holder may lock again

    int other = 1;
    std::thread([&] { other = tq_timeline_mutex_trylock(m); }).join();
    EXPECT_EQ(other, TQ_TIMELINE_ERR_BUSY);
    std::thread([&] { other = tq_timeline_mutex_lock_timeout(m, 0); }).join();
    EXPECT_EQ(other, TQ_TIMELINE_ERR_BUSY);
    int64_t waited = 0;
    std::thread([&] {
        const int64_t t0 = tq_timeline_microseconds_get();
        // A 3000 µs limit must wait at least that long before answering BUSY.
        other = tq_timeline_mutex_lock_timeout(m, 3000);
        waited = tq_timeline_microseconds_get() - t0;
    }).join();
    EXPECT_EQ(other, TQ_TIMELINE_ERR_BUSY);
    EXPECT_GE(waited, 3000);

    // Locked twice: one unlock still leaves it held.
    EXPECT_EQ(tq_timeline_mutex_unlock(m), 0);
    std::thread([&] { other = tq_timeline_mutex_trylock(m); }).join();
    EXPECT_EQ(other, TQ_TIMELINE_ERR_BUSY);
    EXPECT_EQ(tq_timeline_mutex_unlock(m), 0);
    // After the second unlock, another thread takes the lock within 1000 µs and releases it before
    // join.
    std::thread([&] {
        other = tq_timeline_mutex_lock_timeout(m, 1000);
        if (other == 0)
            tq_timeline_mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ((int)logs.size(), 0); // busy answers are not failures
    tq_timeline_mutex_free(m);
    tq_timeline_mutex_free(nullptr);
}

TEST(SystemMutex, TimedLockWaitsForRelease)
{
    tq_timeline_mutex *m = tq_timeline_mutex_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tq_timeline_mutex_lock(m), 0);
    std::atomic<int> result{1};
    std::thread t([&] {
        // The 5 s limit leaves ample margin; the lock is released after about 2 ms, so the timed
        // lock must succeed once the holder lets go.
        result = tq_timeline_mutex_lock_timeout(m, 5000000);
        if (result == 0)
            tq_timeline_mutex_unlock(m);
    });
    tq_timeline_microseconds_sleep(2000);
    tq_timeline_mutex_unlock(m);
    t.join();
    EXPECT_EQ(result.load(), 0);
    tq_timeline_mutex_free(m);
}

int add_one(void *arg)
{
    return *(int *)arg + 1;
}

TEST(SystemThread, StartJoinAndResult)
{
    int value = 41;
    tq_timeline_thread *t = tq_timeline_thread_start(add_one, &value);
    ASSERT_NE(t, nullptr);
    // join returns the thread function's int result: 41 read through the argument, plus one.
    EXPECT_EQ(tq_timeline_thread_join(t), 42);
    // A record without a function still runs and gives 0.
    t = tq_timeline_thread_start(nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tq_timeline_thread_join(t), 0);
    EXPECT_EQ(tq_timeline_thread_join(nullptr), 0);
    EXPECT_EQ(tq_timeline_thread_yield(), 0);
}

TEST(SystemRandom, RangesAndSpread)
{
    int negative = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        const double r = tq_timeline_random();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        if (tq_timeline_random_int() < 0)
            negative++;
        // random_uint must stay at or below 4294967294, one less than UINT32_MAX.
        ASSERT_LE(tq_timeline_random_uint(), 4294967294u);
    }
    // Out of 20000 draws, between 9000 and 11000 must be negative.
    EXPECT_GT(negative, n * 45 / 100);
    EXPECT_LT(negative, n * 55 / 100);
}

} // namespace
