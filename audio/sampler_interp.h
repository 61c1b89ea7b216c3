// Interpolating inner loops of the sampler: position stepping, per-frame interpolation and
// gain ramps for one voice segment. Internal to the sampler.
#ifndef TQ_AUDIO_SAMPLER_INTERP_H
#define TQ_AUDIO_SAMPLER_INTERP_H

#include <cstdint>

#include "audio/sampler.h"

// How far a kernel reads either side of a position: frames i - reach + 1 .. i + reach around
// i = floor(position). Callers keep that many valid frames (guards or a wrap copy) there.
// Sinc kernels widen with the step when a voice plays faster than one frame per output frame;
// this bounds them.
constexpr int TQ_SAMPLER_INTERP_REACH = 28;

// Builds the kernel tables of one sinc quality (3..10) once per process, the first time it is
// asked for; other qualities need none. Control thread only: building takes some 12 million
// instructions. True when the quality's tables exist: without them it renders as quality 2.
bool tq_sampler_interp_prepare(int quality);

// Whether a quality renders as itself (its tables are built). Any thread.
bool tq_sampler_interp_ready(int quality);

// Whether the sinc qualities may use AVX2 with FMA where the processor has them (the default)
// or keep to SSE2, for comparing both forms. Any thread. True when AVX2 is now in use.
bool tq_sampler_interp_allow_avx2(bool allow);

// A loop that the inner loops wrap around by themselves: a position at or past hi steps back
// len frames, so a voice plays any number of passes in one call. Only for data that continues
// the loop around both its ends for the kernel's reach (a generator's table, whose guards
// continue its cycle), and only for steps that tq_sampler_interp_can_wrap accepts.
struct tq_sampler_interp_wrap {
    int32_t hi;  // the loop's end + 1
    int32_t len; // the loop's length, frames
};

// Whether a voice stepping inc frames per output frame may play a loop of len frames with the
// wrap above: one step back must bring every position of the vector loops inside the loop.
bool tq_sampler_interp_can_wrap(double inc, int64_t len);

// Adds frames 0..n of one voice to outl and outr (outl == outr sums both channels into one):
// the sample read at pos + j * inc from dl (and dr when stereo), times a gain g + j * dg scaled
// by gl and gr for the two sides. quality 0 nearest, 1 linear, 2 cubic, 3..10 windowed sinc.
// With wrap (nullptr: none) positions wrap as it says; pos must then lie below wrap->hi.
void tq_sampler_interp_run(int quality, const float *dl, const float *dr, bool stereo, double pos, double inc, float g,
                           float dg, float gl, float gr, float *outl, float *outr, int64_t n,
                           const tq_sampler_interp_wrap *wrap);

#endif
