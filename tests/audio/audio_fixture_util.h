// Audio fixtures for the player tests, written with libsndfile: ramps whose samples encode
// their frame and channel (positions can be read off the output), sines, and raw bytes.
#ifndef TQ_TESTS_AUDIO_AUDIO_FIXTURE_UTIL_H
#define TQ_TESTS_AUDIO_AUDIO_FIXTURE_UTIL_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio/sfz_fixture_util.h"

using AudioTempDir = SfzTempDir;

inline bool audio_write_file(const std::string &path, int format, int channels, int rate, long frames,
                             const std::function<float(long, int)> &signal)
{
    return sfz_write_audio(path, format, channels, rate, frames, signal);
}

inline std::vector<char> audio_read_bytes(const std::string &path)
{
    const std::vector<unsigned char> bytes = sfz_read_bytes(path);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Ramp samples: (frame + 1 + channel * 2^22) / 2^24, exact in 32-bit float for frames below
// 2^22, so 0.0 (silence) decodes as frame -1.
inline float ramp_value(long frame, int channel)
{
    return (float)((double)(frame + 1 + (long)channel * (1L << 22)) / (double)(1L << 24));
}

inline long ramp_frame(float v)
{
    const long code = std::lround((double)v * (double)(1L << 24));
    return (code % (1L << 22)) - 1;
}

inline int ramp_channel(float v)
{
    return (int)(std::lround((double)v * (double)(1L << 24)) / (1L << 22));
}

// A float WAV ramp (exact samples).
inline bool audio_write_ramp(const std::string &path, int channels, int rate, long frames)
{
    return audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, rate, frames,
                            [](long i, int c) { return ramp_value(i, c); });
}

inline float sine_value(long frame, double hz, int rate, float amplitude = 0.5f)
{
    return amplitude * (float)std::sin(2.0 * M_PI * hz * (double)frame / (double)rate);
}

#endif
