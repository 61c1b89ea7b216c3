// The SFZ sampler: plays SFZ instruments (sample files decoded at load time, or built-in
// waveforms) on a preallocated pool of voices into two planar channels.
//
// Supported SFZ subset. A documented SFZ opcode left out here is logged once per instrument
// at DEBUG; names that are no SFZ opcode at all (misspellings) are listed in one WARNING per
// instrument; a dropped header or directive (and a #include or #define past a bound) at
// WARNING.
//
// | Construct            | Values / meaning                                                    |
// |----------------------|---------------------------------------------------------------------|
// | <control>            | default_path=dir (prefix of later sample paths), note_offset,       |
// |                      | octave_offset, set_ccN (0..127), set_hdccN (0..1)                   |
// | <global> <master>    | region opcodes inherited by the regions that follow; each header    |
// | <group>              | resets the levels below it (control, global, master, group, region) |
// | <region>             | one playable region                                                 |
// | <curve>              | curve_index=0..255 and points v000..v127 (unset points interpolated)|
// | other headers        | dropped with their opcodes (<effect>, <midi>, <sample>)             |
// | #define $NAME value  | $NAME (longest name wins) replaced in later opcode names, values    |
// |                      | and #include paths; value is one token; a define may use its own    |
// |                      | earlier value                                                       |
// | #include "file"      | file read relative to the instrument's directory; both directives   |
// |                      | may share a line with opcodes, headers and other directives         |
// | // and /* */         | comments                                                            |
// | sample               | path ('/' or '\'), relative to the instrument (and default_path);   |
// |                      | or *sine *saw *square *triangle (*tri) *noise *silence; when the    |
// |                      | file is missing, its path is matched ignoring case                  |
// | lokey hikey key      | -1..127 or a note name (c4 = 60, c#4, eb3); -1: no key triggers the |
// |                      | region; key sets both and the keycenter                             |
// | lovel hivel          | 0..127 (velocity 0..1 maps to 0..127)                               |
// | pitch_keycenter      | key of the sample's own pitch (default 60)                          |
// | transpose            | semitones, -127..127                                                |
// | tune (pitch)         | cents, -9600..9600                                                  |
// | pitch_keytrack       | cents per key, -1200..1200 (default 100)                            |
// | pitch_veltrack       | cents at full velocity (linear in velocity)                         |
// | pitch_random         | cents, 0..9600: each note detuned by a random amount either way     |
// | volume (gain)        | dB, -144..48                                                        |
// | amplitude            | percent, 0..100 (default 100)                                       |
// | group_volume         | dB, added to volume (also master_volume, global_volume), whichever  |
// |                      | header sets them                                                    |
// | group_amplitude      | percent, multiplying amplitude (also master_amplitude,              |
// |                      | global_amplitude)                                                   |
// | group_tune           | cents, added to tune (also master_tune, global_tune)                |
// | phase                | normal (default) or invert: the region sounds in opposite polarity  |
// | pan                  | -100..100 (constant power; balance for stereo samples)              |
// | pan_keytrack         | pan per key from pan_keycenter (default 60)                         |
// | width position       | -100..100, stereo samples: the left channel sits at position -      |
// |                      | width, the right at position + width, each spread linearly over the |
// |                      | two sides (width 100 default, 0 mono, -100 swapped); pan then       |
// |                      | balances the sides                                                  |
// | amp_veltrack         | percent, -100..100 (default 100: gain = velocity squared)           |
// | amp_velcurve_N       | gain at velocity N; unset points interpolated (0 at 0, 1 at 127);   |
// |                      | replaces the square law under amp_veltrack                          |
// | amp_keytrack         | dB per key from amp_keycenter (default 60)                          |
// | amp_random           | dB, 0..24: each note louder by a random 0..amp_random (also         |
// |                      | gain_random)                                                        |
// | (the voice's gain)   | everything above that sets a level (every header's volume and       |
// |                      | amplitude, velocity, curves, key tracking, random gain, the         |
// |                      | amplitude LFO) together is held within +24 dB                       |
// | delay delay_random   | seconds: the voice (sample and envelopes) starts this late, plus a  |
// |                      | random 0..delay_random; a note-off before then releases it as it    |
// |                      | starts                                                              |
// | offset end           | first / last frame played (end inclusive)                           |
// | offset_random        | frames: a random 0..offset_random added to offset                   |
// | loop_mode (loopmode) | no_loop, one_shot, loop_continuous, loop_sustain (default: the      |
// |                      | file's loop makes loop_continuous, otherwise no_loop)               |
// | loop_start loop_end  | frames, end inclusive (default: the file's sampler-chunk loop, or   |
// | (loopstart loopend)  | the whole sample)                                                   |
// | trigger              | attack (default); release, release_key (plays at note-off with the  |
// |                      | note's velocity); first (no other key held); legato (another held)  |
// | rt_decay             | dB per second the key was held, taken off a release trigger         |
// | ampeg_delay _attack  | seconds, 0..100; linear segments                                    |
// | ampeg_hold _decay    |                                                                     |
// | ampeg_release        |                                                                     |
// | ampeg_sustain        | percent, 0..100 (default 100)                                       |
// | ampeg_release_shape  | curvature of the release: 0 linear (default), positive falls slowly |
// |                      | at first, negative quickly; the fall after a fraction t of the time |
// |                      | is (e^(shape t) - 1) / (e^shape - 1)                                |
// | ampeg_vel2delay ...  | (_vel2attack _vel2hold _vel2decay _vel2sustain _vel2release) added  |
// |                      | to the stage at full velocity, in proportion below it               |
// | group off_by         | a region starting in group g stops voices with off_by = g           |
// | off_mode off_time    | how a choked or polyphony-limited voice stops: fast (6 ms), normal  |
// |                      | (its ampeg_release), time (off_time seconds, default 0.006); with   |
// |                      | no off_mode it fades over off_time                                  |
// | off_shape            | curvature of the fast and time fades, as ampeg_release_shape        |
// | polyphony            | voices of the region's group number; without one, voices of the     |
// |                      | regions under the header that set it                                |
// | note_polyphony       | voices of one note in the region's group number                     |
// |                      | (layers of one note event never limit or choke each other)          |
// | note_selfmask        | on (default): a softer repeat of a note stops none of its louder    |
// |                      | voices (they still count); off: it stops them as any repeat does    |
// | seq_length           | 1..100: round robin; the region plays on hit seq_position of every  |
// | seq_position         | seq_length hits that reach it                                       |
// | lorand hirand        | 0..1: plays when the note's random number r is lorand <= r < hirand |
// | sw_lokey sw_hikey    | keyswitch range: a key in it sets the last keyswitch                |
// | sw_last              | plays while the last keyswitch is this key (sw_lolast/sw_hilast: a  |
// |                      | range); a sw_last outside every range is a keyswitch itself         |
// | sw_default           | the last keyswitch before any is pressed                            |
// | sw_down sw_up        | plays while the key is held / not held                              |
// | sw_previous          | plays when the previous note was this key                           |
// | loccN hiccN          | 0..127 (lohdccN hihdccN: 0..1): plays when controller N's default   |
// |                      | lies in the range                                                   |
// | on_loccN on_hiccN    | (also on_lohdccN, on_hihdccN, start_loccN, start_hiccN): a          |
// |                      | controller starts the region, so no key does                        |
// | xfin_loccN xfin_hiccN| crossfade in (out) over controller N's range, at its default;      |
// | xfout_loccN _hiccN   | xf_cccurve power (default, equal-power) or gain (linear)            |
// | xfin_lovel _hivel    | crossfade in (out) over a velocity range; xf_velcurve power or gain |
// | xfout_lovel _hivel   |                                                                     |
// | amplitude_onccN      | percent, -100..100, multiplying: the gain is scaled by the percent  |
// |                      | of the controller's value (100: silent at 0, the region's amplitude |
// |                      | at full); also amplitude_ccN                                        |
// | amp_veltrack_onccN   | percent; also amp_veltrack_ccN                                      |
// | volume_onccN         | dB; also gain_onccN, gain_ccN                                       |
// | pan_onccN            | also pan_ccN                                                        |
// | tune_onccN           | cents; also pitch_onccN, tune_ccN                                   |
// | ampeg_*_onccN        | delay, attack, hold, decay, release (s), sustain (%); also          |
// |                      | ampeg_*ccN                                                          |
// | cutoff_onccN         | cents; also cutoff_ccN; resonance_onccN (dB)                        |
// | width_onccN          | also width_ccN; position_onccN (position_ccN)                       |
// | offset_onccN         | frames; also offset_ccN                                             |
// | delay_onccN          | seconds; also delay_ccN                                             |
// | *_curveccN           | curve_index shaping controller N for amplitude, volume (gain), pan, |
// |                      | tune (pitch), cutoff, resonance, width, position, offset, delay,    |
// |                      | amp_veltrack, ampeg_* (not ampeg_vel2*);                            |
// |                      | built in: 0 linear, 1 bipolar,                                      |
// |                      | 2 inverted, 3 inverted bipolar, 4 square, 5 root, 6 inverted root   |
// | amplfo_freq _depth   | Hz, dB; _delay _fade seconds: the amplitude LFO (sine)              |
// | pitchlfo_freq _depth | Hz, cents; _delay _fade seconds: the pitch LFO                      |
// | lfoN_freq _volume    | N 1..4: Hz, dB depth, cents depth, _delay, _fade; the first LFO    |
// | lfoN_pitch           | with a volume depth and the first with a pitch depth play           |
// | fil_type (filtype)   | lpf_2p (default), lpf_1p, hpf_1p, hpf_2p, bpf_2p, brf_2p, lpf_4p,   |
// |                      | hpf_4p; the filter runs when cutoff is given                        |
// | cutoff resonance     | Hz; dB (0..40, 0 is a flat 2-pole response)                         |
// | fil_veltrack         | cents at full velocity (linear in velocity)                         |
// | fil_keytrack         | cents per key from fil_keycenter (default 60)                       |
// | fileg_delay _attack  | seconds; the filter envelope, scaled by fileg_depth (cents)         |
// | fileg_hold _decay    |                                                                     |
// | fileg_release        |                                                                     |
// | fileg_sustain        | percent (default 0)                                                 |
// | fil2_type cutoff2    | the second filter, after the first: types as fil_type, Hz, dB;      |
// | resonance2           | fil2_veltrack, fil2_keytrack, fil2_keycenter as the first's;        |
// |                      | cutoff2_onccN, resonance2_onccN (and _curveccN); no envelope        |
//
// Random values are drawn per voice at its start, from the sampler's own generator (reset by
// a load, so a rendering repeats).
//
// Controllers: the engine sends no controller changes, so every controller stays at its
// default for the whole instrument (set_ccN, else 0): modifiers, ranges and crossfades are
// evaluated once at load, and regions that controllers start never sound. The controllers
// that describe the note are evaluated per note event, at its note-on, as 0..1 values (the
// key distance excepted): 131 velocity, 133 note number / 127, 135 a random 0..1 and 136 the
// same as -1..1 (one draw per note event), 137 alternate (0 on the first note, then 1, 0,
// ...), 140 the key distance from the previous note in half-steps (negative downwards) and
// 141 its size, also in half-steps: modifiers scale by it (tune_oncc140=100 plays an octave
// up an octave higher), and their ranges and crossfades (locc140, lohdcc140 alike) are given
// in half-steps. A controller curve other than 0 (linear) sees the bipolar ones and the key
// distance clamped to 0..1.
//
// A voice that would start at zero gain (a velocity or controller crossfade at its silent
// end, an amplitude of 0) does not start: it takes no voice and chokes nothing.
//
// Generators are one looped cycle that behaves like a sample of middle C: with the default
// keycenter (60) every note sounds at its own frequency. They loop whatever loop_mode says.
//
// Loops: near the wrap, interpolation reads the loop's start after its end (and its end before
// its start), whatever the sample holds around the loop.
//
// Quality: 0 nearest, 1 linear, 2 cubic, 3..10 windowed-sinc interpolation with 8, 12, ... 36
// taps. Voices: TQ_SAMPLER_MAX_VOICES; when all are busy the oldest released voice (or else
// the oldest) is taken over. One note event starts at most TQ_SAMPLER_MAX_VOICES voices and
// looks only at the regions of its key.
//
// Threads: create, free, load, tq_sampler_prepare_quality and the setters of sample rate and
// block size run on the control thread; note calls and render run on the audio thread (the same one); the volume,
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
// live and 2 offline. nullptr when out of memory.
tq_sampler *tq_sampler_create(void);

// Frees the synthesizer and releases its samples. nullptr is accepted.
void tq_sampler_free(tq_sampler *sampler);

// The output rate in frames per second; values that are not positive and finite are ignored.
// Voices already sounding keep their pitch step until they end.
void tq_sampler_set_sample_rate(tq_sampler *sampler, float sample_rate);

// The host's block size. Render accepts any frame count; the size is kept for the host's
// bookkeeping. Sizes below 1 are ignored.
void tq_sampler_set_block_size(tq_sampler *sampler, int frames);
int tq_sampler_get_block_size(const tq_sampler *sampler);

// Loads an instrument from SFZ text (NUL-terminated). path is the instrument's virtual file
// path: sample paths and #include names resolve against its directory (nullptr or a bare name:
// the current directory). Replaces the previous instrument and silences every voice. True
// when the text defines at least one playable region; otherwise false and the synthesizer
// holds no instrument. Regions whose sample cannot be opened are dropped with a WARNING. An
// instrument past the parser's bounds (its text with every #include, its region count; see
// audio/sfz_parser.h) is refused whole with a WARNING naming the bound.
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
// channels are zeroed. Nothing happens for nullptr buffers or frames < 1.
void tq_sampler_render(tq_sampler *sampler, float **buffers, int channels, int frames);

// Number of voices sounding (a voice waiting out its delay counts).
int tq_sampler_get_active_voices(const tq_sampler *sampler);

// The instrument volume in dB (applied to the whole output; clamped to -144..48).
void tq_sampler_set_volume(tq_sampler *sampler, float db);
float tq_sampler_get_volume(const tq_sampler *sampler);

// Interpolation quality 0..10 (clamped) used in the given mode; the mode in force is chosen
// with tq_sampler_set_freewheeling. Get returns -1 for a nullptr sampler or unknown mode.
// The windowed-sinc qualities (3..10) need tables built once per process: a load builds those
// of the qualities set at the time, tq_sampler_prepare_quality any other; until then such a
// quality renders as quality 2. Setting a quality never builds, so any thread may set it.
void tq_sampler_set_sample_quality(tq_sampler *sampler, int mode, int quality);
int tq_sampler_get_sample_quality(const tq_sampler *sampler, int mode);

// Builds the tables of interpolation quality (clamped to 0..10) if it needs them and they do
// not exist yet (some 12 million instructions, once per process). Control thread only. False
// when they could not be allocated.
bool tq_sampler_prepare_quality(int quality);
void tq_sampler_set_freewheeling(tq_sampler *sampler, bool on);

// Ends every voice and queued note at once, without a release, and forgets the held keys; the
// instrument and its settings stay. Control thread, while nothing renders the synthesizer.
void tq_sampler_drop_voices(tq_sampler *sampler);
// Ends what the synthesizer plays the way a note-off of every key would, and more: every
// sounding voice goes into its release (one-shots and release samples too), over its own
// release time or seconds, whichever is shorter (a voice already releasing for longer is cut
// short the same way); notes queued for later blocks and voices still waiting out their delay
// are dropped, and the held keys are forgotten (no release sample follows). The releases ring
// out in the next blocks. Control thread; a render meanwhile renders nothing of this sampler
// for its block.
void tq_sampler_release_all(tq_sampler *sampler, float seconds);

#endif
