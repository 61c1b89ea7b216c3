// The sample store's decoding: what a sample holds is the file's first two channels, planar,
// frame for frame, between zeroed guards; a file rewritten in place is decoded again.
#include "audio/sfz_sample.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio/sfz_fixture_util.h"

namespace {

// Whole multiples of 2^-23, which 24-bit and float files hold exactly; the channel is in the
// value, so a frame read from the wrong channel shows.
float value(long i, int c)
{
    return (float)(((i * 37 + c * 1001) % 4001) - 2000) / 8388608.0f * 2000.0f;
}

// Every fifth frame of a float file holds NaN or an infinity.
bool hostile(long i)
{
    return i % 5 == 3;
}

TEST(SampleStore, DecodedFramesArePlanarCopiesOfTheFirstTwoChannels)
{
    SfzTempDir dir;
    constexpr long kFrames = 10007; // several decoding chunks and a part of one
    const struct {
        int channels;
        int subtype;
    } cases[] = {
        {1, SF_FORMAT_PCM_24}, {2, SF_FORMAT_PCM_24}, {4, SF_FORMAT_PCM_24},
        {1, SF_FORMAT_FLOAT},  {2, SF_FORMAT_FLOAT},  {3, SF_FORMAT_FLOAT},
    };
    for (const auto &k : cases) {
        const bool is_float = k.subtype == SF_FORMAT_FLOAT;
        const std::string path = dir.file(std::to_string(k.channels) + (is_float ? "f" : "i") + ".wav");
        ASSERT_TRUE(sfz_write_audio(path, SF_FORMAT_WAV | k.subtype, k.channels, 44100, kFrames, [&](long i, int c) {
            if (is_float && hostile(i))
                return c % 2 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
            return value(i, c);
        }));
        SCOPED_TRACE(path);
        const tq_sfz_sample *s = tq_sfz_sample_acquire(path.c_str());
        ASSERT_NE(s, nullptr);
        const int kept = k.channels > 1 ? 2 : 1;
        EXPECT_EQ(s->channels, (uint32_t)kept);
        ASSERT_EQ(s->frames, kFrames);
        EXPECT_EQ(s->sample_rate, 44100.0);
        long wrong = 0;
        for (int c = 0; c < 2; c++) {
            const int from = c < kept ? c : 0; // a mono sample's right side is its only channel
            for (long i = 0; i < kFrames; i++) {
                const float want = is_float && hostile(i) ? 0.0f : value(i, from);
                wrong += s->data[c][i] != want;
            }
            for (long g = 1; g <= TQ_SFZ_SAMPLE_GUARD; g++)
                wrong += s->data[c][-g] != 0.0f || s->data[c][kFrames - 1 + g] != 0.0f;
        }
        EXPECT_EQ(wrong, 0);
        tq_sfz_sample_release(s);
    }
}

// A tool that keeps the modification time, or a file system with coarse times, rewrites a
// sample with its size and time as they were, while the old sound is still held: the next
// acquire decodes the new bytes. Unchanged, the file is shared.
TEST(SampleStore, FileRewrittenInPlaceIsDecodedAgain)
{
    SfzTempDir dir;
    const std::string path = dir.file("s.wav");
    auto write = [&](float level) {
        ASSERT_TRUE(
            sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 1000, [&](long, int) { return level; }));
    };
    write(0.25f);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const tq_sfz_sample *old = tq_sfz_sample_acquire(path.c_str());
    ASSERT_NE(old, nullptr);
    const tq_sfz_sample *same = tq_sfz_sample_acquire(path.c_str());
    EXPECT_EQ(same, old);

    write(-0.5f);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const tq_sfz_sample *fresh = tq_sfz_sample_acquire(path.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->data[0][500], -0.5f);
    EXPECT_EQ(old->data[0][500], 0.25f);
    for (const tq_sfz_sample *s : {old, same, fresh})
        tq_sfz_sample_release(s);
}

} // namespace
