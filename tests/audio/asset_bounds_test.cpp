// What a few bytes of instrument text or audio may make the loader do: includes that fan out,
// headers that lie about their length, FLAC and Ogg Vorbis streams that decode to billions of
// samples, float files near the float limit. Each is refused or held to what it really holds,
// while honest files load whatever their size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/bomb_fixture_util.h"
#include "audio/decoder.h"
#include "audio/sfz_fixture_util.h"
#include "audio/sfz_parser.h"
#include "audio/sfz_sample.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

using test_support::log_capture;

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

// The hand-built files themselves, so that the refusals below are refusals and not unreadable
// files.
TEST(AssetBounds, HandBuiltFilesDecode)
{
    for (const auto kind : {FlacWriter::kConstant, FlacWriter::kFixedEscaped}) {
        FlacWriter w(2, 3 * 4096, kind);
        for (int i = 0; i < 3; i++)
            w.frame(4096, (int16_t)(1000 * (i + 1)));
        tq_decoder *d = tq_decoder_open_memory(w.bytes().data(), w.bytes().size());
        ASSERT_NE(d, nullptr) << kind;
        EXPECT_EQ(tq_decoder_get_type(d), TQ_DECODER_TYPE_FLAC);
        EXPECT_EQ(tq_decoder_get_frame_count(d), 3u * 4096u);
        std::vector<float> all(2 * 3 * 4096);
        ASSERT_EQ(tq_decoder_read_f32(d, all.data(), 3 * 4096), 3u * 4096u);
        EXPECT_FLOAT_EQ(all[2 * 4096 * 2 + 1], kind == FlacWriter::kConstant ? 3000.0f / 32768.0f : 0.0f);
        tq_decoder_close(d);
    }
    for (const int channels : {2, 255}) {
        const std::vector<uint8_t> ogg = vorbis_bomb(channels, 4);
        tq_decoder *d = tq_decoder_open_memory(ogg.data(), ogg.size());
        ASSERT_NE(d, nullptr) << channels;
        EXPECT_EQ(tq_decoder_get_type(d), TQ_DECODER_TYPE_OGG_VORBIS);
        EXPECT_EQ(tq_decoder_get_channels(d), (uint32_t)channels);
        EXPECT_EQ(tq_decoder_get_frame_count(d), 3u * 4096u);
        tq_decoder_close(d);
    }
}

TEST(AssetBounds, SampleBoundIsWhatTheBytesCarryPlusTheExtra)
{
    const struct {
        int type;
        uint64_t bytes, extra, bound;
    } cases[] = {
        {TQ_DECODER_TYPE_WAV, 0, 0, 0},
        {TQ_DECODER_TYPE_WAV, 10, 5, 10 * TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE + 5},
        {TQ_DECODER_TYPE_FLAC, 100, 0, 100 * TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE},
        {TQ_DECODER_TYPE_AIFF, 3, 1, 3 * TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE + 1},
        {TQ_DECODER_TYPE_OTHER, 1, 0, TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE},
        {TQ_DECODER_TYPE_OGG_VORBIS, 100, 7, 100 * TQ_DECODER_LOSSY_SAMPLES_PER_BYTE + 7},
        {TQ_DECODER_TYPE_OGG_OPUS, 2, 0, 2 * TQ_DECODER_LOSSY_SAMPLES_PER_BYTE},
        {TQ_DECODER_TYPE_MP3, 1, 1, TQ_DECODER_LOSSY_SAMPLES_PER_BYTE + 1},
        // Saturating, never wrapping.
        {TQ_DECODER_TYPE_FLAC, UINT64_MAX / 2, 0, UINT64_MAX},
        {TQ_DECODER_TYPE_MP3, 1, UINT64_MAX - 1, UINT64_MAX},
        {TQ_DECODER_TYPE_WAV, UINT64_MAX / TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE, UINT64_MAX / 2, UINT64_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tq_decoder_sample_bound(c.type, c.bytes, c.extra), c.bound) << c.type << " " << c.bytes;
}

// Files that decode to hundreds of millions of samples from a few kilobytes: an Ogg Vorbis of
// one-byte packets (stereo, and 255 channels), and FLAC of constant or zero-bit escaped
// subframes. Each is
// refused, from memory (a file player's asset) and as an instrument's sample, with one line
// that names it, after decoding no more than its bound: what an Ogg stream claims past the
// bound is refused before anything is decoded.
TEST(AssetBounds, DecodeBombsAreRefusedWithinTheirBound)
{
    auto flac = [](FlacWriter::Subframe kind, int frames) {
        FlacWriter w(2, 0, kind);
        for (int i = 0; i < frames; i++)
            w.frame(65535, 1);
        return w.bytes();
    };
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool claims_it; // the claim refuses it before decoding
    } bombs[] = {
        {"stereo.ogg", vorbis_bomb(2, 32768), true},
        {"wide.ogg", vorbis_bomb(255, 255), true},
        {"escaped.flac", flac(FlacWriter::kFixedEscaped, 2049), false},
        {"constant.flac", flac(FlacWriter::kConstant, 2049), false},
    };
    SfzTempDir dir;
    for (const auto &b : bombs) {
        SCOPED_TRACE(b.name);
        ASSERT_LT(b.bytes.size(), 70000u);
        const std::string path = dir.file(b.name);
        ASSERT_TRUE(sfz_write_bytes(path, b.bytes.data(), b.bytes.size()));

        log_capture log;
        EXPECT_EQ(tq_decoder_open_memory(b.bytes.data(), b.bytes.size()), nullptr);
        EXPECT_EQ(containing(log, "audio in memory refused: its " + std::to_string(b.bytes.size()) + " bytes"), 1);
        EXPECT_EQ(log.size(), 1u);

        log.clear();
        tq_sfz_sample_begin_instrument(TQ_SFZ_INSTRUMENT_EXTRA_SAMPLES);
        EXPECT_EQ(tq_sfz_sample_acquire(path.c_str()), nullptr);
        EXPECT_EQ(tq_sfz_sample_acquire(path.c_str()), nullptr); // named again: not decoded again
        uint64_t extra = 0;
        EXPECT_EQ(tq_sfz_sample_end_instrument(&extra), TQ_TIMELINE_ERR_FULL);
        if (b.claims_it)
            EXPECT_EQ(extra, 0u);
        else
            EXPECT_GT(extra, TQ_DECODER_EXTRA_SAMPLES - 256);
        EXPECT_LE(extra, TQ_DECODER_EXTRA_SAMPLES);
        EXPECT_EQ(containing(log, "sample '" + path + "' refused: its " + std::to_string(b.bytes.size()) + " bytes"),
                  1);
        EXPECT_EQ(containing(log, "the regions that play it are left out"), 1);
        EXPECT_EQ(log.size(), 1u);
    }
}

// Ordinary audio in every format is far inside what its bytes carry: an instrument of such
// files loads whole however large, without any of its allowance. Silence compresses further,
// and a short file of it is held by the allowance, which the instrument's files share.
TEST(AssetBounds, HonestFilesLoadWithoutTheAllowance)
{
    SfzTempDir dir;
    uint32_t seed = 1;
    auto noise = [&seed](long, int) {
        seed = seed * 1664525u + 1013904223u;
        return (float)((double)(seed >> 8) / 8388608.0 - 1.0) * 0.5f;
    };
    auto tone = [](long i, int c) { return 0.5f * (float)std::sin(2 * M_PI * 440.0 * (double)(i + c) / 48000.0); };
    auto quiet = [](long i, int) { return 1e-4f * (float)std::sin(2 * M_PI * 50.0 * (double)i / 48000.0); };
    const struct {
        const char *name;
        int format;
        std::function<float(long, int)> signal;
    } files[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, noise},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, tone},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, tone},
        {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, quiet},
        {"e.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, quiet},
        {"f.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, tone},
        {"g.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, quiet},
    };
    for (const auto &f : files)
        ASSERT_TRUE(sfz_write_audio(dir.file(f.name), f.format, 2, 48000, 96000, f.signal)) << f.name;
    log_capture log;
    tq_sfz_sample_begin_instrument(0);
    std::vector<const tq_sfz_sample *> held;
    for (const auto &f : files) {
        // Checked without leaving the load early, which would leave it open for what follows.
        held.push_back(tq_sfz_sample_acquire(dir.file(f.name).c_str()));
        EXPECT_NE(held.back(), nullptr) << f.name;
        EXPECT_GE(held.back() ? held.back()->frames : 0, 96000) << f.name;
    }
    uint64_t extra = 1;
    EXPECT_EQ(tq_sfz_sample_end_instrument(&extra), 0);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(log.size(), 0u);
    for (const tq_sfz_sample *s : held)
        tq_sfz_sample_release(s);

    // Three seconds of silence each, in a few hundred bytes of FLAC: the first two fit the
    // allowance between them, the third is refused alone and the fourth file still loads.
    for (const char *name : {"s1.flac", "s2.flac", "s3.flac"})
        ASSERT_TRUE(sfz_write_audio(dir.file(name), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 144000,
                                    [](long, int) { return 0.0f; }));
    const uint64_t each =
        2 * 144000 - tq_decoder_sample_bound(TQ_DECODER_TYPE_FLAC, sfz_read_bytes(dir.file("s1.flac")).size(), 0);
    tq_sfz_sample_begin_instrument(2 * each + each / 2);
    const tq_sfz_sample *s1 = tq_sfz_sample_acquire(dir.file("s1.flac").c_str());
    const tq_sfz_sample *s2 = tq_sfz_sample_acquire(dir.file("s2.flac").c_str());
    const tq_sfz_sample *s3 = tq_sfz_sample_acquire(dir.file("s3.flac").c_str());
    const tq_sfz_sample *loud = tq_sfz_sample_acquire(dir.file("a.wav").c_str());
    EXPECT_EQ(tq_sfz_sample_end_instrument(&extra), TQ_TIMELINE_ERR_FULL);
    EXPECT_NE(s1, nullptr);
    EXPECT_NE(s2, nullptr);
    EXPECT_EQ(s3, nullptr);
    EXPECT_NE(loud, nullptr);
    // The refused file spent what was left, to within a frame of its two channels.
    EXPECT_LE(extra, 2 * each + each / 2);
    EXPECT_GE(extra, 2 * each + each / 2 - 1);
    EXPECT_EQ(containing(log, "sample '" + dir.file("s3.flac") + "' refused"), 1);
    for (const tq_sfz_sample *s : {s1, s2, loud})
        tq_sfz_sample_release(s);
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
        for (int i = 0; i < 24; i++)
            w.frame(65535, (int16_t)(i * 100));
        const std::string path = dir.file(named("g", (long)claim, ".flac"));
        ASSERT_TRUE(sfz_write_bytes(path, w.bytes().data(), w.bytes().size()));
        const tq_sfz_sample *s = tq_sfz_sample_acquire(path.c_str());
        ASSERT_NE(s, nullptr) << claim;
        const int64_t want = claim ? (int64_t)claim : 24 * 65535;
        ASSERT_EQ(s->frames, want) << claim;
        EXPECT_FLOAT_EQ(s->data[1][want - 1], claim ? 0.0f : 2300.0f / 32768.0f) << claim;
        for (int g = 1; g <= TQ_SFZ_SAMPLE_GUARD; g++)
            EXPECT_EQ(s->data[1][want - 1 + g], 0.0f);
        tq_sfz_sample_release(s);
    }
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
