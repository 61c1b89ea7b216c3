// Audio fixtures for the player tests, written with libsndfile: ramps whose samples encode
// their frame and channel (positions can be read off the output), sines, and raw bytes.
#ifndef TQ_TESTS_AUDIO_AUDIO_FIXTURE_UTIL_H
#define TQ_TESTS_AUDIO_AUDIO_FIXTURE_UTIL_H

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its files when it goes.
struct AudioTempDir {
    std::string path;
    AudioTempDir()
    {
        char tmpl[] = "/tmp/tq_playbuf_testXXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~AudioTempDir()
    {
        if (path.empty())
            return;
        const std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Writes frames x channels samples, signal(frame, channel), in the given libsndfile format.
inline bool audio_write_file(const std::string &path, int format, int channels, int rate, long frames,
                             const std::function<float(long, int)> &signal)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> buf((size_t)frames * (size_t)channels);
    for (long i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            buf[(size_t)i * (size_t)channels + (size_t)c] = signal(i, c);
    const sf_count_t n = sf_writef_float(f, buf.data(), frames);
    sf_close(f);
    return n == frames;
}

inline std::vector<char> audio_read_bytes(const std::string &path)
{
    std::vector<char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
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
