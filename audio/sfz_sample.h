// Sample store of the sampler: files decoded whole into planar floats at load time, shared
// between every synthesizer that loads the same file (whatever path names it), and the
// built-in generator waveforms. A sample holds what its file decodes to, never what its
// header claims.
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
// Decoded audio one instrument may hold, every file it plays counted once whether or not
// another instrument shares it: 1 GiB of 32-bit floats (2^28 samples, 46 minutes of 48 kHz
// stereo), more than any real instrument needs, and a bound on what a few bytes of crafted
// instrument text and files can make the host hold.
#define TQ_SFZ_INSTRUMENT_MAX_BYTES ((uint64_t)1 << 30)

struct tq_sfz_sample {
    const float *data[2]; // planar; data[1] == data[0] for mono; index -GUARD .. frames+GUARD-1
    uint32_t channels;    // 1 or 2 (further file channels are dropped)
    int64_t frames;
    double sample_rate;
    uint8_t has_loop; // the file's own loop points (end inclusive)
    int64_t loop_start, loop_end;
    uint8_t generator; // a built-in waveform: loops over all its frames
};

// The shared sample for path, decoded on first use; nullptr when the path is not a regular file,
// cannot be decoded, decodes to more than TQ_SFZ_SAMPLE_MAX_SAMPLES or would take the
// instrument being loaded past its bound. Each successful call must be paired with
// tq_sfz_sample_release.
const tq_sfz_sample *tq_sfz_sample_acquire(const char *path);
void tq_sfz_sample_release(const tq_sfz_sample *sample);

// One instrument's load on the calling thread: between begin and end, the decoded bytes of the
// samples acquired (each file once) count against max_bytes (TQ_SFZ_INSTRUMENT_MAX_BYTES for
// a track's instrument). The first sample that would pass it is refused with an ERROR line,
// and so is every later one of the load. end gives the bytes counted (when bytes is given)
// and returns 0, or TQ_TIMELINE_ERR_FULL (-8) when the bound refused a sample. A begin
// without an end is ended by the next begin.
void tq_sfz_sample_begin_instrument(uint64_t max_bytes);
int tq_sfz_sample_end_instrument(uint64_t *bytes);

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
