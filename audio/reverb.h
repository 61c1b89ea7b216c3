// The plate reverb plugin ("fverb"): a stereo figure-eight tank reverberator. It processes an
// aux channel's buffers in place; the output is the dry input plus the reverberated signal.
// Its thirteen parameters are smoothed per sample so that changes never click.
//
// Delay lengths are computed in single precision: the integer part of (float)k * (float)c,
// c being the sample rate clamped to 1 .. 192000. The lines are sized for c.
//
// Threads: the processor runs on the audio thread; parameter sets from the control thread are
// relaxed atomic stores that the next block picks up.
#ifndef TQ_AUDIO_REVERB_H
#define TQ_AUDIO_REVERB_H

#include <cstdint>

#include "audio/unit.h"

#define TQ_AUDIO_FVERB_NUM_PARAMS 13
// The largest magnitude a sample enters the tank with (after "input amount"); beyond it the
// input is held at it, and NaN enters as 0. +60 dB over full scale: no mix reaches it.
#define TQ_AUDIO_FVERB_INPUT_BOUND 1024.0f

// The signal processor (opaque).
struct mydsp;

// The reverb plugin: the plugin base, whose implementation pointer holds the processor, then
// the two input copies the render feeds the processor from.
struct tq_audio_fverb_plugin {
    tq_audio_plugin plugin;
    float **copies;     // copy_count buffers of copy_frames floats, owned
    int32_t copy_count; // 2
    uint32_t copy_frames;
};

// plugin must be allocated zeroed. 0, or -2 when the input copies or the processor cannot be
// allocated (nothing stays allocated; the record is then freed by its creator).
int tq_audio_fverb_init(tq_audio_fverb_plugin *plugin, uint32_t block_size, double sample_rate);

// Value operations; count, type, flags, name and info come from the descriptor table.
int tq_audio_fverb_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_audio_fverb_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

// The processor. Parameter values are stored as set (NaN as the declared range's lower end, an
// infinity as the end on its side); the processing limits them to what it can take. Its
// delay lines are sized for the rate of instanceConstantsmydsp and come into memory when they
// are first cleared (instanceClearmydsp, or the plugin's silence operation); until then a
// render would fault their pages in.
mydsp *newmydsp(void);
void deletemydsp(mydsp *dsp);
void classInitmydsp(int sample_rate);
void instanceConstantsmydsp(mydsp *dsp, int sample_rate);
void instanceResetUserInterfacemydsp(mydsp *dsp);
void instanceClearmydsp(mydsp *dsp);
void instanceInitmydsp(mydsp *dsp, int sample_rate);
void initmydsp(mydsp *dsp, int sample_rate);
int getSampleRatemydsp(mydsp *dsp);
int getNumInputsmydsp(mydsp *dsp);
int getNumOutputsmydsp(mydsp *dsp);
// Reads two inputs and writes two outputs of count frames; an output may be an input.
void computemydsp(mydsp *dsp, int count, float **inputs, float **outputs);
int getNumInputsmydspSIG0(void);
int getNumOutputsmydspSIG0(void);

#endif
