// Feeds arbitrary bytes to the memory decoder, then seeks and reads through whatever opened.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tq_decoder *d = tq_decoder_open_memory(data, size);
    if (!d)
        return 0;
    const uint32_t ch = tq_decoder_get_channels(d);
    const uint64_t frames = tq_decoder_get_frame_count(d);
    std::vector<float> buf((size_t)ch * 512);
    uint64_t total = 0, n;
    while ((n = tq_decoder_read_f32(d, buf.data(), 512)) > 0)
        total += n;
    if (total > frames)
        __builtin_trap();
    tq_decoder_seek(d, frames / 2);
    tq_decoder_read_f32(d, buf.data(), 512);
    tq_decoder_seek(d, 0);
    tq_decoder_read_f32(d, buf.data(), 512);
    if (tq_decoder_seek(d, frames + 1) == 0)
        __builtin_trap();
    tq_decoder_close(d);
    return 0;
}
