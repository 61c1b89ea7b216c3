// Feeds arbitrary bytes to the memory decoder, then seeks and reads through whatever opened;
// then, written to a file, to the sampler's sample store, whose buffer grows with what
// decodes rather than with what a header claims. Neither ever holds more than the bytes can
// honestly carry plus the allowance beyond (tq_decoder_sample_bound).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "audio/sfz_sample.h"

namespace {

// Every sample the decoder gives is finite and within the clip.
void check_samples(const float *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(s[i]) || std::fabs(s[i]) > TQ_DECODER_MAX_SAMPLE_VALUE)
            __builtin_trap();
}

// What a file may decode to beyond what its bytes carry, here: a few kilobytes of crafted
// frames decode to that much, and decoding (and checking) the TQ_DECODER_EXTRA_SAMPLES a
// delivery allows would outlast the unit's time without reaching any code the first million
// samples do not.
constexpr uint64_t kAllowance = (uint64_t)1 << 20;

// The samples a memory decode reads at most: a few kilobytes of compressed frames can claim
// minutes of many channels, and reading (and checking) them all would outlast the unit's time
// without reaching any code the first seconds do not.
constexpr uint64_t kReadSamples = (uint64_t)4 << 20;

void decode_memory(const uint8_t *data, size_t size)
{
    tq_decoder *d = tq_decoder_open_memory(data, size, kAllowance);
    if (!d)
        return;
    const uint32_t ch = tq_decoder_get_channels(d);
    const uint64_t frames = tq_decoder_get_frame_count(d);
    if (frames * ch > tq_decoder_sample_bound(tq_decoder_get_type(d), size, kAllowance))
        __builtin_trap();
    std::vector<float> buf((size_t)ch * 512);
    uint64_t total = 0, n = 0;
    while (total * ch < kReadSamples && (n = tq_decoder_read_f32(d, buf.data(), 512)) > 0) {
        check_samples(buf.data(), (size_t)(n * ch));
        total += n;
    }
    if (total > frames)
        __builtin_trap();
    tq_decoder_seek(d, frames / 2);
    tq_decoder_read_f32(d, buf.data(), 512);
    tq_decoder_seek(d, 0);
    tq_decoder_read_f32(d, buf.data(), 512);
    if (tq_decoder_seek(d, frames + 1) == 0)
        __builtin_trap();
    tq_decoder_close(d);
}

void decode_sample(const uint8_t *data, size_t size)
{
    static const std::string path = [] {
        char dir[] = "/tmp/tq_decoder_fuzzXXXXXX";
        const char *made = mkdtemp(dir);
        return std::string(made ? made : "/tmp") + "/sample";
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    const bool written = fwrite(data, 1, size, f) == size;
    fclose(f);
    if (!written)
        return;
    // Inside an instrument's load of the same small allowance (still past the size where the
    // store's buffer grows by remapping).
    tq_sfz_sample_begin_instrument(kAllowance);
    const tq_sfz_sample *s = tq_sfz_sample_acquire(path.c_str());
    uint64_t extra = 0;
    const int refused = tq_sfz_sample_end_instrument(&extra);
    if ((s && refused < 0) || extra > kAllowance)
        __builtin_trap();
    if (!s)
        return;
    if (s->frames <= 0 || s->channels < 1 || s->channels > 2 ||
        (uint64_t)s->frames * s->channels > tq_decoder_sample_bound(TQ_DECODER_TYPE_MP3, size, kAllowance))
        __builtin_trap();
    // The buffer holds the frames and their guards, and no more than that.
    if (tq_sfz_sample_cache_bytes() != (uint64_t)(s->frames + 2 * TQ_SFZ_SAMPLE_GUARD) * s->channels * sizeof(float))
        __builtin_trap();
    for (uint32_t c = 0; c < s->channels; c++) {
        check_samples(s->data[c] - TQ_SFZ_SAMPLE_GUARD, (size_t)(s->frames + 2 * TQ_SFZ_SAMPLE_GUARD));
        for (int g = 1; g <= TQ_SFZ_SAMPLE_GUARD; g++)
            if (s->data[c][-g] != 0.0f || s->data[c][s->frames - 1 + g] != 0.0f)
                __builtin_trap();
    }
    tq_sfz_sample_release(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decode_memory(data, size);
    decode_sample(data, size);
    return 0;
}
