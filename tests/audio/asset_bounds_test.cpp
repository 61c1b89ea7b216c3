// What a few bytes of instrument text or audio may make the loader do: includes that fan out,
// headers that lie about their length, FLAC streams that decode to billions of samples, float
// files near the float limit. Each is refused or held to what it really holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "audio/sfz_fixture_util.h"
#include "audio/sfz_parser.h"
#include "audio/sfz_sample.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

using test_support::log_capture;

// A FLAC stream built by hand: frames of constant subframes (a few bytes for up to 65535
// samples per channel), so that tiny files decode to long audio, and a STREAMINFO whose total
// is whatever the test claims.
class FlacWriter {
public:
    FlacWriter(int channels, uint64_t claimed_total) : channels_(channels)
    {
        put({'f', 'L', 'a', 'C', 0x80, 0, 0, 34}); // the last metadata block: STREAMINFO, 34 bytes
        put16(16);                                 // smallest block
        put16(65535);                              // largest block
        put({0, 0, 0, 0, 0, 0});                   // frame sizes unknown
        const uint64_t packed = ((uint64_t)48000 << 44) | ((uint64_t)(channels - 1) << 41) | ((uint64_t)15 << 36) |
                                (claimed_total & 0xfffffffffull);
        for (int s = 56; s >= 0; s -= 8)
            bytes_.push_back((uint8_t)(packed >> s));
        bytes_.insert(bytes_.end(), 16, 0); // no MD5
    }

    // One frame of block samples per channel, each channel holding value.
    void frame(int block, int16_t value)
    {
        const size_t start = bytes_.size();
        put({0xff, 0xf8, 0x70, (uint8_t)(((channels_ - 1) << 4) | 0x08)}); // block size at the end, 16 bits
        const uint32_t n = frames_++;
        if (n < 0x80)
            put({(uint8_t)n});
        else if (n < 0x800)
            put({(uint8_t)(0xc0 | (n >> 6)), (uint8_t)(0x80 | (n & 0x3f))});
        else
            put({(uint8_t)(0xe0 | (n >> 12)), (uint8_t)(0x80 | ((n >> 6) & 0x3f)), (uint8_t)(0x80 | (n & 0x3f))});
        put16((uint16_t)(block - 1));
        bytes_.push_back(crc8(start));
        for (int c = 0; c < channels_; c++) {
            bytes_.push_back(0); // a constant subframe
            put16((uint16_t)value);
        }
        put16(crc16(start));
    }

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void put(std::initializer_list<uint8_t> b) { bytes_.insert(bytes_.end(), b); }
    void put16(uint16_t v) { put({(uint8_t)(v >> 8), (uint8_t)v}); }
    uint8_t crc8(size_t from) const
    {
        uint8_t crc = 0;
        for (size_t i = from; i < bytes_.size(); i++) {
            crc ^= bytes_[i];
            for (int k = 0; k < 8; k++)
                crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }
    uint16_t crc16(size_t from) const
    {
        uint16_t crc = 0;
        for (size_t i = from; i < bytes_.size(); i++) {
            crc ^= (uint16_t)(bytes_[i] << 8);
            for (int k = 0; k < 8; k++)
                crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    }

    int channels_;
    uint32_t frames_ = 0;
    std::vector<uint8_t> bytes_;
};

// Lines whose message holds text.
int containing(const log_capture &log, const std::string &text)
{
    int n = 0;
    for (const auto &l : log.lines())
        n += l.message.find(text) != std::string::npos;
    return n;
}

std::string named(const char *prefix, long n, const char *suffix = "")
{
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

TEST(AssetBounds, HandBuiltFlacDecodes)
{
    // The writer itself, so that the refusals below are refusals and not unreadable files.
    FlacWriter w(2, 3 * 4096);
    for (int i = 0; i < 3; i++)
        w.frame(4096, (int16_t)(1000 * (i + 1)));
    tq_decoder *d = tq_decoder_open_memory(w.bytes().data(), w.bytes().size());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tq_decoder_get_type(d), TQ_DECODER_TYPE_FLAC);
    EXPECT_EQ(tq_decoder_get_frame_count(d), 3u * 4096u);
    std::vector<float> all(2 * 3 * 4096);
    ASSERT_EQ(tq_decoder_read_f32(d, all.data(), 3 * 4096), 3u * 4096u);
    EXPECT_FLOAT_EQ(all[2 * 4096 * 2 + 1], 3000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(all[4096 * 2 - 2], 1000.0f / 32768.0f);
    tq_decoder_close(d);
}

// Constant subframes: 18 KB of FLAC that would decode to 2.7e8 samples. Counting them is
// refused past the bound, from memory and from a file alike.
TEST(AssetBounds, FlacDecodeBombIsRefused)
{
    FlacWriter w(8, 0);
    const uint64_t frames = TQ_DECODER_MAX_DECODED_SAMPLES / (8 * 65535) + 8;
    for (uint64_t i = 0; i < frames; i++)
        w.frame(65535, 1);
    ASSERT_LT(w.bytes().size(), 20000u);
    SfzTempDir dir;
    const std::string path = dir.file("bomb.flac");
    ASSERT_TRUE(sfz_write_bytes(path, w.bytes().data(), w.bytes().size()));
    log_capture log;
    EXPECT_EQ(tq_decoder_open_memory(w.bytes().data(), w.bytes().size()), nullptr);
    int status = 0;
    EXPECT_EQ(tq_decoder_open_file(path.c_str(), &status), nullptr);
    EXPECT_EQ(status, TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(containing(log, "decodes to more than " + std::to_string(TQ_DECODER_MAX_DECODED_SAMPLES) + " samples"),
              2);
}

// A float file may hold values up to the float limit: they read clipped, far above full scale
// but finite whatever gain follows; NaN and infinities read as 0 as before.
TEST(AssetBounds, FloatSamplesAreLimited)
{
    SfzTempDir dir;
    const float in[] = {3e38f, -3e38f, 100.0f, -65.0f, 63.5f, -1.0f, 0.25f, INFINITY, NAN};
    const float out[] = {64.0f, -64.0f, 64.0f, -64.0f, 63.5f, -1.0f, 0.25f, 0.0f, 0.0f};
    const long n = (long)(sizeof in / sizeof *in);
    const std::string path = dir.file("loud.wav");
    ASSERT_TRUE(
        sfz_write_audio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, n, [&](long i, int) { return in[i]; }));
    const std::vector<unsigned char> bytes = sfz_read_bytes(path);
    for (tq_decoder *d : {tq_decoder_open_file(path.c_str()), tq_decoder_open_file_once(path.c_str()),
                          tq_decoder_open_memory(bytes.data(), bytes.size())}) {
        ASSERT_NE(d, nullptr);
        float got[16];
        ASSERT_EQ(tq_decoder_read_f32(d, got, 16), (uint64_t)n);
        for (long i = 0; i < n; i++)
            EXPECT_EQ(got[i], out[i]) << i;
        tq_decoder_close(d);
    }
    const tq_sfz_sample *s = tq_sfz_sample_acquire(path.c_str());
    ASSERT_NE(s, nullptr);
    for (long i = 0; i < n; i++)
        EXPECT_EQ(s->data[0][i], out[i]) << i;
    tq_sfz_sample_release(s);
}

// A 60-byte FLAC whose header claims 2^28 frames holds its 16 decoded frames, not a buffer
// of the claim; every spelling of its path is the one file.
TEST(AssetBounds, SampleHoldsWhatDecodesOncePerFile)
{
    FlacWriter w(1, (uint64_t)1 << 28);
    w.frame(16, 4096);
    ASSERT_LT(w.bytes().size(), 70u);
    SfzTempDir dir;
    ASSERT_TRUE(sfz_write_bytes(dir.file("x.flac"), w.bytes().data(), w.bytes().size()));
    const int files = tq_sfz_sample_cache_size();
    const uint64_t held = tq_sfz_sample_cache_bytes();
    const std::string spellings[] = {
        dir.file("x.flac"), dir.path + "/./x.flac", dir.path + "/././x.flac", dir.path + "//x.flac",
        dir.path + "/../" + std::filesystem::path(dir.path).filename().string() + "/X.FLAC"};
    std::vector<const tq_sfz_sample *> got;
    for (const std::string &p : spellings) {
        got.push_back(tq_sfz_sample_acquire(p.c_str()));
        ASSERT_NE(got.back(), nullptr) << p;
        EXPECT_EQ(got.back(), got.front()) << p;
    }
    EXPECT_EQ(got[0]->frames, 16);
    EXPECT_FLOAT_EQ(got[0]->data[0][15], 4096.0f / 32768.0f);
    EXPECT_EQ(tq_sfz_sample_cache_size(), files + 1);
    EXPECT_EQ(tq_sfz_sample_cache_bytes() - held, (16u + 2 * TQ_SFZ_SAMPLE_GUARD) * sizeof(float));
    for (const tq_sfz_sample *s : got)
        tq_sfz_sample_release(s);
    EXPECT_EQ(tq_sfz_sample_cache_size(), files);
}

// A header that claims fewer frames than follow, or none at all, still gives every frame:
// the buffer grows as they arrive.
TEST(AssetBounds, SampleGrowsPastAShortClaim)
{
    SfzTempDir dir;
    for (const uint64_t claim : {(uint64_t)0, (uint64_t)100}) {
        FlacWriter w(2, claim);
        for (int i = 0; i < 40; i++)
            w.frame(65535, (int16_t)(i * 100));
        const std::string path = dir.file(named("g", (long)claim, ".flac"));
        ASSERT_TRUE(sfz_write_bytes(path, w.bytes().data(), w.bytes().size()));
        const tq_sfz_sample *s = tq_sfz_sample_acquire(path.c_str());
        ASSERT_NE(s, nullptr) << claim;
        const int64_t want = claim ? (int64_t)claim : 40 * 65535;
        ASSERT_EQ(s->frames, want) << claim;
        EXPECT_FLOAT_EQ(s->data[1][want - 1], claim ? 0.0f : 3900.0f / 32768.0f) << claim;
        for (int g = 1; g <= TQ_SFZ_SAMPLE_GUARD; g++)
            EXPECT_EQ(s->data[1][want - 1 + g], 0.0f);
        tq_sfz_sample_release(s);
    }
}

// One instrument's files together are bounded (each counted once, shared or not); past the
// bound the sample and every later one of the load are refused with one ERROR line.
TEST(AssetBounds, InstrumentSampleMemoryIsBounded)
{
    SfzTempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        FlacWriter w(2, 0);
        for (int f = 0; f < 2; f++)
            w.frame(32768, 7); // 65536 frames of two channels: 512 KiB decoded
        paths.push_back(dir.file(named("s", i, ".flac")));
        ASSERT_TRUE(sfz_write_bytes(paths.back(), w.bytes().data(), w.bytes().size()));
    }
    const uint64_t each = 65536u * 2u * sizeof(float);
    const tq_sfz_sample *shared = tq_sfz_sample_acquire(paths[1].c_str()); // held before the load
    ASSERT_NE(shared, nullptr);
    log_capture log;
    tq_sfz_sample_begin_instrument(2 * each + each / 2);
    const tq_sfz_sample *a = tq_sfz_sample_acquire(paths[0].c_str());
    const tq_sfz_sample *again = tq_sfz_sample_acquire(paths[0].c_str());
    const tq_sfz_sample *b = tq_sfz_sample_acquire(paths[1].c_str());
    const tq_sfz_sample *c = tq_sfz_sample_acquire(paths[2].c_str());
    const tq_sfz_sample *after = tq_sfz_sample_acquire(paths[0].c_str());
    uint64_t counted = 0;
    EXPECT_EQ(tq_sfz_sample_end_instrument(&counted), TQ_TIMELINE_ERR_FULL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(again, a);
    EXPECT_EQ(b, shared);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(counted, 2 * each);
    EXPECT_EQ(containing(log, "the instrument's samples would pass"), 1);
    for (const tq_sfz_sample *s : {a, again, b, shared})
        tq_sfz_sample_release(s);

    // A fresh load starts from nothing, and outside a load nothing is counted.
    tq_sfz_sample_begin_instrument(each);
    const tq_sfz_sample *d = tq_sfz_sample_acquire(paths[2].c_str());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(tq_sfz_sample_end_instrument(nullptr), 0);
    tq_sfz_sample_release(d);
}

// #include lines are bounded in all, however small or empty their files; each file is read
// once per parse, so an include of one file many times over stays cheap.
TEST(AssetBounds, IncludesAreCountedInAll)
{
    SfzTempDir dir;
    ASSERT_TRUE(sfz_write_text(dir.file("empty.sfz"), ""));
    ASSERT_TRUE(sfz_write_text(dir.file("one.sfz"), "<region> sample=*sine\n"));
    const struct {
        int includes;
        const char *file;
        int status;
        uint32_t regions;
    } cases[] = {
        {TQ_SFZ_MAX_INCLUDES, "empty.sfz", 0, 0},
        {TQ_SFZ_MAX_INCLUDES + 1, "empty.sfz", TQ_TIMELINE_ERR_FULL, 0},
        {TQ_SFZ_MAX_INCLUDES, "one.sfz", 0, TQ_SFZ_MAX_INCLUDES},
        {TQ_SFZ_MAX_INCLUDES + 1, "missing.sfz", TQ_TIMELINE_ERR_FULL, 0},
    };
    for (const auto &c : cases) {
        std::string text;
        for (int i = 0; i < c.includes; i++)
            text += std::string("#include \"") + c.file + "\"\n";
        log_capture log;
        tq_sfz_parse_result r;
        EXPECT_EQ(tq_sfz_parse(text.data(), text.size(), dir.path.c_str(), &r), c.status) << c.includes << c.file;
        EXPECT_EQ(r.count, c.regions) << c.includes << c.file;
        EXPECT_EQ(log.count("instrument refused: it follows more than " + std::to_string(TQ_SFZ_MAX_INCLUDES) +
                            " #include lines"),
                  c.status < 0 ? 1 : 0);
        tq_sfz_parse_result_free(&r);
    }
}

// Sixteen small files, each including the next eight times over: a fan-out of 8^15 that
// the text bound alone met only after minutes. Refused by the include count.
TEST(AssetBounds, IncludeFanOutIsRefused)
{
    SfzTempDir dir;
    for (int i = 0; i < 16; i++) {
        std::string text = "<region> sample=*sine\n";
        for (int k = 0; k < 8 && i < 15; k++)
            text += named("#include \"f", i + 1, ".sfz\"\n");
        ASSERT_TRUE(sfz_write_text(dir.file(named("f", i, ".sfz")), text));
    }
    log_capture log;
    tq_sfz_parse_result r;
    const std::string text = "#include \"f0.sfz\"";
    EXPECT_EQ(tq_sfz_parse(text.data(), text.size(), dir.path.c_str(), &r), TQ_TIMELINE_ERR_FULL);
    EXPECT_LE(r.count, (uint32_t)TQ_SFZ_MAX_INCLUDES);
    tq_sfz_parse_result_free(&r);
}

} // namespace
