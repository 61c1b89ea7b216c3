// Rendering helpers and the test fixture of the sampler tests: a synthesizer at 48 kHz with
// unity instrument volume, instruments loaded from inline SFZ text, and level, peak and
// frequency measures of what it renders.
#ifndef TQ_TESTS_AUDIO_SAMPLER_FIXTURE_UTIL_H
#define TQ_TESTS_AUDIO_SAMPLER_FIXTURE_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio/sampler.h"
#include "audio/sfz_fixture_util.h"

constexpr int kRate = 48000;
constexpr int kBlock = 512;

struct Out {
    std::vector<float> l, r;
};

// Renders frames in blocks of kBlock, running before(block index) ahead of each block.
inline Out render(tq_sampler *s, int frames, const std::function<void(int)> &before = nullptr)
{
    Out o;
    o.l.resize((size_t)frames);
    o.r.resize((size_t)frames);
    for (int at = 0, b = 0; at < frames; at += kBlock, b++) {
        if (before)
            before(b);
        const int n = std::min(kBlock, frames - at);
        float *bufs[2] = {o.l.data() + at, o.r.data() + at};
        tq_sampler_render(s, bufs, 2, n);
    }
    return o;
}

inline double rms(const std::vector<float> &x, size_t from, size_t to)
{
    double acc = 0;
    for (size_t i = from; i < to; i++)
        acc += (double)x[i] * x[i];
    return std::sqrt(acc / (double)(to - from));
}

inline double peak(const std::vector<float> &x, size_t from, size_t to)
{
    double m = 0;
    for (size_t i = from; i < to; i++)
        m = std::max(m, (double)std::fabs(x[i]));
    return m;
}

// Frequency from the rising zero crossings (interpolated) between from and to.
inline double frequency(const std::vector<float> &x, size_t from, size_t to)
{
    double first = -1, last = -1;
    int count = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = (double)(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = t;
            last = t;
            count++;
        }
    }
    return count > 1 ? (count - 1) * (double)kRate / (last - first) : 0.0;
}

class Sampler : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = tq_sampler_create();
        ASSERT_NE(s, nullptr);
        tq_sampler_set_sample_rate(s, kRate);
        tq_sampler_set_block_size(s, kBlock);
        tq_sampler_set_volume(s, 0.0f);
        // The tests switch qualities after a load: every table exists from the start.
        for (int q = 3; q <= TQ_SAMPLER_MAX_QUALITY; q++)
            ASSERT_TRUE(tq_sampler_prepare_quality(q));
    }
    void TearDown() override { tq_sampler_free(s); }
    bool load(const std::string &text) { return tq_sampler_load_string(s, dir.file("inst.sfz").c_str(), text.c_str()); }
    std::string sine_wav(const char *name, double hz, long frames, int rate = 44100)
    {
        const std::string p = dir.file(name);
        EXPECT_TRUE(sfz_write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, frames,
                                    [&](long i, int) { return (float)(0.5 * sin(2 * M_PI * hz * i / rate)); }));
        return p;
    }
    tq_sampler *s = nullptr;
    SfzTempDir dir;
};


#endif
