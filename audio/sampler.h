// The SFZ sampler: plays SFZ instruments (sample files decoded at load time, or built-in
// waveforms) on a preallocated pool of voices into two planar channels.
//
// Supported SFZ subset (anything else is ignored with one DEBUG line per occurrence):
//
// | Construct            | Values / meaning                                                    |
// |----------------------|---------------------------------------------------------------------|
// | <control>            | default_path=dir (prefix of later sample paths)                     |
// | <global> <group>     | region opcodes inherited by the regions that follow                 |
// | <region>             | one playable region                                                 |
// | #define $NAME value  | $NAME replaced in later opcode names and values                     |
// | #include "file"      | file read relative to the instrument's directory                    |
// | // and /* */         | comments                                                            |
// | sample               | path ('/' or '\'), relative to the instrument (and default_path);   |
// |                      | or *sine *saw *square *triangle (*tri) *noise *silence              |
// | lokey hikey key      | 0..127 or a note name (c4 = 60, c#4, eb3); key sets both and the   |
// |                      | keycenter                                                           |
// | lovel hivel          | 0..127 (velocity 0..1 maps to 0..127)                               |
// | pitch_keycenter      | key of the sample's own pitch (default 60)                          |
// | transpose            | semitones, -127..127                                                |
// | tune                 | cents, -9600..9600                                                  |
// | pitch_keytrack       | cents per key, -1200..1200 (default 100)                            |
// | volume               | dB, -144..48                                                        |
// | pan                  | -100..100 (constant power; balance for stereo samples)              |
// | amp_veltrack         | percent, -100..100 (default 100: gain = velocity squared)           |
// | offset end           | first / last frame played (end inclusive)                           |
// | loop_mode            | no_loop, one_shot, loop_continuous, loop_sustain (default: the      |
// |                      | file's loop makes loop_continuous, otherwise no_loop)               |
// | loop_start loop_end  | frames, end inclusive (default: the file's sampler-chunk loop, or   |
// |                      | the whole sample)                                                   |
// | trigger              | attack (default) or release (plays at note-off, the note's velocity)|
// | ampeg_delay _attack  | seconds, 0..100; linear segments                                    |
// | ampeg_hold _decay    |                                                                     |
// | ampeg_release        |                                                                     |
// | ampeg_sustain        | percent, 0..100 (default 100)                                       |
// | group off_by         | a region starting in group g releases (6 ms) voices with off_by = g |
// | seq_length           | 1..100: round robin; the region plays on hit seq_position of every  |
// | seq_position         | seq_length hits that reach it                                       |
//
// Generators are one looped cycle that behaves like a sample of middle C: with the default
// keycenter (60) every note sounds at its own frequency. They loop whatever loop_mode says.
//
// Loops: near the wrap, interpolation reads the loop's start after its end (and its end before
// its start), whatever the sample holds around the loop.
//
// Quality: 0 nearest, 1 linear, 2 cubic, 3..10 windowed-sinc interpolation with 8, 12, ... 36
// taps. Voices: TQ_SAMPLER_MAX_VOICES; when all are busy the oldest released voice (or else
// the oldest) is taken over.
//
// Threads: create, free, load and the setters of sample rate and block size run on the
// control thread; note calls and render run on the audio thread (the same one); the volume,
// quality and freewheeling setters may be called from either. Render never allocates, never
// waits for a lock (a load in progress makes it render silence) and does no file I/O.
#ifndef TQ_AUDIO_SAMPLER_H
#define TQ_AUDIO_SAMPLER_H

#include <cstdint>

#define TQ_SAMPLER_MAX_VOICES 64
// Note events waiting for the next render; further ones are dropped.
#define TQ_SAMPLER_MAX_EVENTS 512
// The instrument volume when none was set, in dB.
#define TQ_SAMPLER_DEFAULT_VOLUME (-7.35f)
#define TQ_SAMPLER_MAX_QUALITY 10

enum tq_sampler_mode {
    TQ_SAMPLER_MODE_LIVE = 0,
    TQ_SAMPLER_MODE_FREEWHEELING = 1, // offline rendering
};

struct tq_sampler;

// A synthesizer with no instrument (silent), 48 kHz, blocks of 1024, live mode, quality 1
// live and 2 offline. NULL when out of memory.
tq_sampler *tq_sampler_create(void);

// Frees the synthesizer and releases its samples. NULL is accepted.
void tq_sampler_free(tq_sampler *sampler);

// The output rate in frames per second; values that are not positive and finite are ignored.
// Voices already sounding keep their pitch step until they end.
void tq_sampler_set_sample_rate(tq_sampler *sampler, float sample_rate);

// The host's block size. Render accepts any frame count; the size is kept for the host's
// bookkeeping. Sizes below 1 are ignored.
void tq_sampler_set_block_size(tq_sampler *sampler, int frames);
int tq_sampler_get_block_size(const tq_sampler *sampler);

// Loads an instrument from SFZ text (NUL-terminated). path is the instrument's virtual file
// path: sample paths and #include names resolve against its directory (NULL or a bare name:
// the current directory). Replaces the previous instrument and silences every voice. True
// when the text defines at least one playable region; otherwise false and the synthesizer
// holds no instrument. Regions whose sample cannot be opened are dropped with a WARNING.
bool tq_sampler_load_string(tq_sampler *sampler, const char *path, const char *text);

// Reads the SFZ file at path (a regular file of at most 16 MiB) and loads it as above.
bool tq_sampler_load_file(tq_sampler *sampler, const char *path);

// Number of playable regions of the loaded instrument.
int tq_sampler_get_num_regions(const tq_sampler *sampler);

// Queues a note-on (note 0..127, velocity 0..1; a velocity of 0 or below is a note-off) at
// frame delay of the next rendered block (negative counts as 0; a delay at or past the
// block's end carries over to later blocks). Out-of-range notes are ignored.
void tq_sampler_note_on(tq_sampler *sampler, int delay, int note, float velocity);
void tq_sampler_note_off(tq_sampler *sampler, int delay, int note, float velocity);

// Renders frames frames into buffers[0] (left) and buffers[1] (right), replacing their
// contents. With channels 1 only buffers[0] is written (left and right summed); further
// channels are zeroed. Nothing happens for NULL buffers or frames < 1.
void tq_sampler_render(tq_sampler *sampler, float **buffers, int channels, int frames);

// Number of voices sounding.
int tq_sampler_get_active_voices(const tq_sampler *sampler);

// The instrument volume in dB (applied to the whole output; clamped to -144..48).
void tq_sampler_set_volume(tq_sampler *sampler, float db);
float tq_sampler_get_volume(const tq_sampler *sampler);

// Interpolation quality 0..10 (clamped) used in the given mode; the mode in force is chosen
// with tq_sampler_set_freewheeling. Get returns -1 for a NULL sampler or unknown mode.
void tq_sampler_set_sample_quality(tq_sampler *sampler, int mode, int quality);
int tq_sampler_get_sample_quality(const tq_sampler *sampler, int mode);
void tq_sampler_set_freewheeling(tq_sampler *sampler, bool on);

#endif
