// Sample store of the sampler: files decoded whole into planar floats at load time, shared
// between every synthesizer that loads the same path, and the built-in generator waveforms.
// Rendering only reads these buffers; acquiring and releasing lock a mutex and allocate, so
// they belong to loading and freeing, never to the render path.
#ifndef TQ_AUDIO_SFZ_SAMPLE_H
#define TQ_AUDIO_SFZ_SAMPLE_H

#include <cstdint>

// Frames of padding before and after every sample buffer, so that interpolation kernels read
// neighbours without bounds checks.
#define TQ_SFZ_SAMPLE_GUARD 32
// Largest sample accepted (frames x channels kept).
#define TQ_SFZ_SAMPLE_MAX_SAMPLES ((int64_t)1 << 28)

struct tq_sfz_sample {
    const float *data[2]; // planar; data[1] == data[0] for mono; index -GUARD .. frames+GUARD-1
    uint32_t channels;    // 1 or 2 (further file channels are dropped)
    int64_t frames;
    double sample_rate;
    uint8_t has_loop; // the file's own loop points (end inclusive)
    int64_t loop_start, loop_end;
    uint8_t generator; // a built-in waveform: loops over all its frames
};

// The shared sample for path, decoded on first use; nullptr when the path is not a regular file
// or cannot be decoded. Each successful call must be paired with tq_sfz_sample_release.
const tq_sfz_sample *tq_sfz_sample_acquire(const char *path);
void tq_sfz_sample_release(const tq_sfz_sample *sample);

// Number of distinct files currently held (for tests of the sharing).
int tq_sfz_sample_cache_size(void);

// The table of a generator (tq_sfz_generator, not TQ_SFZ_GEN_NONE): one cycle at the rate
// that plays middle C (60) at its native pitch, or for noise one second at 48 kHz. Built on
// first use and kept for the process's life; nullptr for an unknown generator or when out of
// memory.
const tq_sfz_sample *tq_sfz_generator_sample(int generator);

#endif
