// Writes audio fixtures with libsndfile for the decoder and sampler tests.
#ifndef TQ_TESTS_AUDIO_SFZ_FIXTURE_UTIL_H
#define TQ_TESTS_AUDIO_SFZ_FIXTURE_UTIL_H

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>


// A fresh directory under /tmp, removed (with the files the test wrote) when it goes.
struct SfzTempDir {
    std::string path;
    SfzTempDir()
    {
        char tmpl[] = "/tmp/tq_audio_testXXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~SfzTempDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Writes frames x channels samples given by signal(frame, channel) to path in the libsndfile
// format; true on success.
inline bool sfz_write_audio(const std::string &path, int format, int channels, int rate, long frames,
                            const std::function<float(long, int)> &signal)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> buf((size_t)frames * channels);
    for (long i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            buf[(size_t)i * channels + c] = signal(i, c);
    const sf_count_t n = sf_writef_float(f, buf.data(), frames);
    sf_close(f);
    return n == frames;
}

inline std::vector<unsigned char> sfz_read_bytes(const std::string &path)
{
    std::vector<unsigned char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

inline bool sfz_write_bytes(const std::string &path, const unsigned char *bytes, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes, 1, n, f) == n;
    fclose(f);
    return ok;
}

inline bool sfz_write_text(const std::string &path, const std::string &text)
{
    return sfz_write_bytes(path, (const unsigned char *)text.data(), text.size());
}

#endif
