// The sample store's decoding: what a sample holds is the file's first two channels, planar,
// frame for frame, between zeroed guards.
#include "audio/sfz_sample.h"

#include <gtest/gtest.h>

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

} // namespace
