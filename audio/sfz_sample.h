// Sample store of the sampler: files decoded whole into planar floats at load time, shared
// between every synthesizer that loads the same file (whatever path names it), and the
// built-in generator waveforms. A sample holds what its file decodes to, never what its
// header claims, and a file decodes to no more than its bytes can honestly carry.
// Rendering only reads these buffers; acquiring and releasing lock a mutex and allocate, so
// they belong to loading and freeing, never to the render path.
#ifndef TQ_AUDIO_SFZ_SAMPLE_H
#define TQ_AUDIO_SFZ_SAMPLE_H

#include <cstdint>

// Frames of padding before and after every sample buffer, so that interpolation kernels read
// neighbours without bounds checks.
#define TQ_SFZ_SAMPLE_GUARD 32
// Samples the files of one instrument may decode to, together, beyond what their bytes carry
// (tq_decoder_sample_bound): 2^24 samples, 64 MiB as floats. Honest files never need it
// but for long digital silence; crafted ones (decode bombs) are refused when they pass it,
// so what a few bytes make an instrument hold stays within it, however many files it names.
#define TQ_SFZ_INSTRUMENT_EXTRA_SAMPLES ((uint64_t)1 << 24)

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
// or cannot be decoded, or when the file decodes to more than its bytes carry plus the extra
// samples it may have (TQ_DECODER_EXTRA_SAMPLES, or less when the instrument being loaded has
// less left): a WARNING then names the file and says its regions are left out. Honest files
// load whatever their size. Each successful call must be paired with tq_sfz_sample_release.
const tq_sfz_sample *tq_sfz_sample_acquire(const char *path);
void tq_sfz_sample_release(const tq_sfz_sample *sample);

// One instrument's load on the calling thread: between begin and end, the files it decodes
// may together yield extra_samples beyond what their bytes carry
// (TQ_SFZ_INSTRUMENT_EXTRA_SAMPLES for a track's instrument); a file held already costs
// nothing. A file refused is not decoded again in the load, however many regions name it.
// end gives the extra samples spent (when extra_used is given) and returns 0, or
// TQ_TIMELINE_ERR_FULL (-8) when a file was refused. A begin without an end is ended by the
// next begin.
void tq_sfz_sample_begin_instrument(uint64_t extra_samples);
int tq_sfz_sample_end_instrument(uint64_t *extra_used);

// Number of distinct files currently held, and the bytes of their buffers (for tests of the
// sharing and of what a sample holds).
int tq_sfz_sample_cache_size(void);
uint64_t tq_sfz_sample_cache_bytes(void);

// The table of a generator (tq_sfz_generator, not TQ_SFZ_GEN_NONE): one cycle at the rate
// that plays middle C (60) at its native pitch, or for noise one second at 48 kHz. Built on
// first use and kept for the process's life; nullptr for an unknown generator or when out of
// memory.
const tq_sfz_sample *tq_sfz_generator_sample(int generator);

#endif
