#include "audio/decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/bomb_fixture_util.h"
#include "audio/sfz_fixture_util.h"
#include "foundation/status.h"

namespace {

constexpr long kFrames = 20000;
constexpr int kRate = 44100;

// Left channel encodes the frame index exactly in 16 bits; right is its negation.
float ramp(long i, int c)
{
    const float v = (float)(i % 32768) / 32768.0f - 0.5f;
    return c == 0 ? v : -v;
}

long frame_of(float v)
{
    return lroundf((v + 0.5f) * 32768.0f);
}

// A smooth signal for the lossy codecs, which do not keep a ramp's exact values.
float tone(long i, int c)
{
    return 0.4f * sinf((float)i * 0.03f + (float)c) * (1.0f + 0.5f * sinf((float)i * 0.0007f));
}

struct Format {
    const char *name;
    int sf_format;
    int type;
    bool lossless;
};

const Format kFormats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, TQ_DECODER_TYPE_WAV, true},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, TQ_DECODER_TYPE_FLAC, true},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, TQ_DECODER_TYPE_AIFF, true},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, TQ_DECODER_TYPE_OGG_VORBIS, false},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, TQ_DECODER_TYPE_MP3, false},
};

std::vector<float> read_all(tq_decoder *d)
{
    const uint32_t ch = tq_decoder_get_channels(d);
    std::vector<float> out;
    std::vector<float> chunk(1000 * ch);
    uint64_t n;
    while ((n = tq_decoder_read_f32(d, chunk.data(), 1000)) > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + (long)(n * ch));
    return out;
}

class DecoderFormats : public ::testing::TestWithParam<Format> {
protected:
    SfzTempDir dir;
};

TEST_P(DecoderFormats, MemoryAndPathAgreeOnPropertiesAndSamples)
{
    const Format &f = GetParam();
    const std::string path = dir.file(std::string("a.") + f.name);
    ASSERT_TRUE(sfz_write_audio(path, f.sf_format, 2, kRate, kFrames, f.lossless ? ramp : tone));
    std::vector<unsigned char> bytes = sfz_read_bytes(path);

    tq_decoder *m = tq_decoder_open_memory(bytes.data(), bytes.size());
    // The decoder keeps its own copy: scribbling over the caller's bytes changes nothing.
    memset(bytes.data(), 0x5a, bytes.size());
    tq_decoder *p = tq_decoder_open_file(path.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_NE(p, nullptr);
    for (tq_decoder *d : {m, p}) {
        EXPECT_EQ(tq_decoder_get_type(d), f.type);
        EXPECT_EQ(tq_decoder_get_channels(d), 2u);
        EXPECT_EQ(tq_decoder_get_sample_rate(d), (float)kRate);
        EXPECT_EQ(tq_decoder_get_frame_count(d), (uint64_t)kFrames);
    }
    const std::vector<float> a = read_all(m), b = read_all(p);
    ASSERT_EQ(a.size(), (size_t)kFrames * 2);
    EXPECT_EQ(a, b);
    if (f.lossless) {
        for (long i = 0; i < kFrames; i += 997) {
            EXPECT_EQ(frame_of(a[(size_t)i * 2]), i % 32768);
            EXPECT_EQ(a[(size_t)i * 2 + 1], -a[(size_t)i * 2]);
        }
    }
    tq_decoder_close(m);
    tq_decoder_close(p);
}

// Every seek, forward or back, repeated on one open file, lands on the samples a straight
// decode gives at that frame.
TEST_P(DecoderFormats, RepeatedSeeksAreExact)
{
    const Format &f = GetParam();
    const std::string path = dir.file(std::string("s.") + f.name);
    ASSERT_TRUE(sfz_write_audio(path, f.sf_format, 1, kRate, kFrames, f.lossless ? ramp : tone));
    tq_decoder *d = tq_decoder_open_file(path.c_str());
    ASSERT_NE(d, nullptr);
    const std::vector<float> full = read_all(d);
    ASSERT_EQ(full.size(), (size_t)kFrames);
    const uint64_t targets[] = {1000, 5000, 5100, 12000, 12001, 19000, 300, 0, 2257, 15000, 19743};
    for (uint64_t t : targets) {
        ASSERT_EQ(tq_decoder_seek(d, t), 0) << t;
        EXPECT_EQ(tq_decoder_get_position(d), t);
        float buf[256];
        const uint64_t n = tq_decoder_read_f32(d, buf, 256);
        ASSERT_EQ(n, std::min<uint64_t>(256, kFrames - t));
        for (uint64_t i = 0; i < n; i++)
            ASSERT_EQ(buf[i], full[t + i]) << "seek " << t << " frame " << i;
    }
    tq_decoder_close(d);
}

INSTANTIATE_TEST_SUITE_P(All, DecoderFormats, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Decoder, SeekBoundsAndShortReadAtTheEnd)
{
    SfzTempDir dir;
    const std::string path = dir.file("e.wav");
    ASSERT_TRUE(sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, 1000, ramp));
    tq_decoder *d = tq_decoder_open_file(path.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tq_decoder_seek(d, 900), 0);
    EXPECT_EQ(tq_decoder_seek(d, 1001), TQ_TIMELINE_ERR_OVERFLOW);
    EXPECT_EQ(tq_decoder_get_position(d), 900u); // a failed seek leaves the position alone
    float buf[512];
    EXPECT_EQ(tq_decoder_read_f32(d, buf, 512), 100u);
    EXPECT_EQ(frame_of(buf[99]), 999);
    EXPECT_EQ(tq_decoder_read_f32(d, buf, 512), 0u);
    EXPECT_EQ(tq_decoder_seek(d, 1000), 0);
    EXPECT_EQ(tq_decoder_read_f32(d, buf, 512), 0u);
    EXPECT_EQ(tq_decoder_seek(nullptr, 0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_decoder_read_f32(d, nullptr, 10), 0u);
    tq_decoder_close(d);
    tq_decoder_close(nullptr);
}

// A file cut short reports the frames it holds, not the count its header claims, and reads
// exactly that many.
TEST(Decoder, TruncatedFilesReportDecodedFrames)
{
    SfzTempDir dir;
    for (const Format &f : kFormats) {
        const std::string path = dir.file(std::string("t.") + f.name);
        ASSERT_TRUE(sfz_write_audio(path, f.sf_format, 1, kRate, kFrames, tone));
        std::vector<unsigned char> bytes = sfz_read_bytes(path);
        tq_decoder *d = tq_decoder_open_memory(bytes.data(), bytes.size() / 2);
        if (!d)
            continue; // refusing a cut file outright is acceptable too
        const uint64_t claimed = tq_decoder_get_frame_count(d);
        EXPECT_LT(claimed, (uint64_t)kFrames * 3 / 4) << f.name;
        EXPECT_EQ(read_all(d).size(), claimed) << f.name;
        tq_decoder_close(d);
    }
}

// Opened for one read, a cut file may keep its header's count (a FLAC stream's header gives
// the whole length), but reads end where the data does, exactly as a counted open reads.
TEST(Decoder, OpenedOnceACutFileReadsWhatItHolds)
{
    SfzTempDir dir;
    const std::string whole = dir.file("whole.flac"), cut = dir.file("cut.flac");
    ASSERT_TRUE(sfz_write_audio(whole, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, kRate, kFrames, tone));
    std::vector<unsigned char> bytes = sfz_read_bytes(whole);
    {
        FILE *f = fopen(cut.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size() / 2, f), bytes.size() / 2);
        fclose(f);
    }
    tq_decoder *once = tq_decoder_open_file_once(cut.c_str());
    tq_decoder *counted = tq_decoder_open_file(cut.c_str());
    ASSERT_NE(once, nullptr);
    ASSERT_NE(counted, nullptr);
    const uint64_t claimed = tq_decoder_get_frame_count(once);
    const std::vector<float> a = read_all(once), b = read_all(counted);
    EXPECT_LT(a.size(), (size_t)kFrames);
    EXPECT_GT(a.size(), 0u) << "claimed " << claimed;
    EXPECT_GE(claimed, a.size());
    EXPECT_EQ(a, b);
    tq_decoder_close(once);
    tq_decoder_close(counted);
}

// Chunk sizes that run past the end of the bytes (a trailing chunk cut short, a data size
// left at its streaming placeholder) read as they do from a file: the frames that are there.
TEST(Decoder, ChunksRunningPastTheEndStillOpen)
{
    SfzTempDir dir;
    const std::string path = dir.file("c.wav");
    ASSERT_TRUE(sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, 100, ramp));
    const std::vector<unsigned char> wav = sfz_read_bytes(path);
    ASSERT_EQ(wav.size(), 44u + 200u);
    auto le32 = [](std::vector<unsigned char> &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + (size_t)i] = (unsigned char)(v >> (8 * i));
    };
    std::vector<unsigned char> trailing = wav;
    const unsigned char junk[] = {'j', 'u', 'n', 'k', 0xe8, 0x03, 0, 0, 1, 2, 3, 4};
    trailing.insert(trailing.end(), junk, junk + sizeof junk);
    le32(trailing, 4, (uint32_t)trailing.size() - 8 + 1000);
    std::vector<unsigned char> streamed = wav;
    le32(streamed, 4, 0xffffffffu);
    le32(streamed, 40, 0xffffffffu);
    for (const std::vector<unsigned char> *bytes : {&trailing, &streamed}) {
        tq_decoder *d = tq_decoder_open_memory(bytes->data(), bytes->size());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(tq_decoder_get_frame_count(d), 100u);
        const std::vector<float> all = read_all(d);
        ASSERT_EQ(all.size(), 100u);
        EXPECT_EQ(frame_of(all[99]), 99);
        tq_decoder_close(d);
    }
}

TEST(Decoder, UndecodableInputGivesNull)
{
    const unsigned char garbage[] = "this is not an audio file, just some text of moderate length";
    EXPECT_EQ(tq_decoder_open_memory(garbage, sizeof garbage), nullptr);
    EXPECT_EQ(tq_decoder_open_memory(garbage, 0), nullptr);
    EXPECT_EQ(tq_decoder_open_memory(nullptr, 100), nullptr);
    EXPECT_EQ(tq_decoder_open_file(nullptr), nullptr);
    EXPECT_EQ(tq_decoder_open_file(""), nullptr);
    EXPECT_EQ(tq_decoder_open_file("/nonexistent/dir/file.wav"), nullptr);
    // A WAV header alone, with its data chunk cut off.
    SfzTempDir dir;
    const std::string path = dir.file("h.wav");
    ASSERT_TRUE(sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, 100, ramp));
    std::vector<unsigned char> bytes = sfz_read_bytes(path);
    tq_decoder *d = tq_decoder_open_memory(bytes.data(), 30);
    EXPECT_EQ(d, nullptr);
    tq_decoder_close(d);
    // An Ogg Vorbis stream that ends before its setup header.
    const std::vector<uint8_t> ogg = vorbis_bomb(2, 0, false);
    EXPECT_EQ(tq_decoder_open_memory(ogg.data(), ogg.size()), nullptr);
}

// Only regular files are opened, and the open never waits: the status tells a path that
// names no regular file (-31) and a file that decodes past what its bytes carry (-8) from one
// that cannot be opened or decoded (-1). A file descriptor is not left behind by any of them.
TEST(Decoder, FileStatusTellsWhatWasRefused)
{
    SfzTempDir dir;
    const std::string wav = dir.file("a.wav"), fifo = dir.file("pipe.wav"), text = dir.file("t.wav");
    const std::string bomb = dir.file("bomb.ogg"), cut = dir.file("cut.ogg");
    ASSERT_TRUE(sfz_write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, 100, ramp));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const unsigned char junk[] = "not audio";
    ASSERT_TRUE(sfz_write_bytes(text, junk, sizeof junk));
    const std::vector<uint8_t> wide = vorbis_bomb(255, 255), headers = vorbis_bomb(2, 0, false);
    ASSERT_TRUE(sfz_write_bytes(bomb, wide.data(), wide.size()));
    ASSERT_TRUE(sfz_write_bytes(cut, headers.data(), headers.size()));
    const struct {
        std::string path;
        int status;
    } cases[] = {
        {wav, 0},
        {fifo, TQ_TIMELINE_ERR_INVALID_IO},
        {dir.path, TQ_TIMELINE_ERR_INVALID_IO},
        {text, TQ_TIMELINE_ERR_GENERIC},
        {dir.file("missing.wav"), TQ_TIMELINE_ERR_GENERIC},
        {bomb, TQ_TIMELINE_ERR_FULL},
        {cut, TQ_TIMELINE_ERR_GENERIC},
    };
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int status = 1;
        for (const bool once : {false, true}) {
            tq_decoder *d = once ? tq_decoder_open_file_once(c.path.c_str(), &status)
                                 : tq_decoder_open_file(c.path.c_str(), &status);
            // Read once, a claim past the bound opens with nothing to read, telling why.
            const bool told = once && c.status == TQ_TIMELINE_ERR_FULL;
            EXPECT_EQ(status, told ? 0 : c.status) << once;
            EXPECT_EQ(d != nullptr, c.status == 0 || told) << once;
            EXPECT_EQ(tq_decoder_past_bound(d), told) << once;
            float frame[256];
            EXPECT_EQ(told ? tq_decoder_read_f32(d, frame, 1) : 0u, 0u) << once;
            tq_decoder_close(d);
        }
        // The lowest free descriptor is free again.
        const int next = open("/dev/null", O_RDONLY);
        EXPECT_EQ(next, probe);
        close(next);
    }
}

} // namespace
