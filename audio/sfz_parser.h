// SFZ text parser: turns instrument text into flat region definitions, with <global>,
// <master> and <group> values inherited, #define substituted, #include files read and sample
// paths resolved against the instrument's directory and default_path. The opcodes it knows
// are listed in audio/sampler.h. The text is outside input: any bytes parse without crashing
// or hanging; what an instrument may grow to is bounded by the limits below.
#ifndef TQ_AUDIO_SFZ_PARSER_H
#define TQ_AUDIO_SFZ_PARSER_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum tq_sfz_loop_mode {
    TQ_SFZ_LOOP_UNSET = -1,
    TQ_SFZ_LOOP_NONE = 0,
    TQ_SFZ_LOOP_ONE_SHOT = 1,
    TQ_SFZ_LOOP_CONTINUOUS = 2,
    TQ_SFZ_LOOP_SUSTAIN = 3,
};

enum tq_sfz_trigger {
    TQ_SFZ_TRIGGER_ATTACK = 0,
    TQ_SFZ_TRIGGER_RELEASE = 1,
    TQ_SFZ_TRIGGER_FIRST = 2,  // attack when no other key is held
    TQ_SFZ_TRIGGER_LEGATO = 3, // attack while another key is held
};

// Filter shapes of fil_type; none when no cutoff is given.
enum tq_sfz_filter {
    TQ_SFZ_FILTER_LPF_2P = 0, // the default
    TQ_SFZ_FILTER_LPF_1P,
    TQ_SFZ_FILTER_HPF_1P,
    TQ_SFZ_FILTER_HPF_2P,
    TQ_SFZ_FILTER_BPF_2P,
    TQ_SFZ_FILTER_BRF_2P,
    TQ_SFZ_FILTER_LPF_4P, // two 2-pole sections
    TQ_SFZ_FILTER_HPF_4P,
};

// How a voice stops when a choke group or a polyphony limit takes it.
enum tq_sfz_off_mode {
    TQ_SFZ_OFF_FAST = 0,   // a few milliseconds
    TQ_SFZ_OFF_NORMAL = 1, // the region's ampeg_release
    TQ_SFZ_OFF_TIME = 2,   // off_time
};

// Built-in waveforms named by a sample value starting with '*'.
enum tq_sfz_generator {
    TQ_SFZ_GEN_NONE = 0,
    TQ_SFZ_GEN_SINE,
    TQ_SFZ_GEN_SAW,
    TQ_SFZ_GEN_SQUARE,
    TQ_SFZ_GEN_TRIANGLE,
    TQ_SFZ_GEN_NOISE,
    TQ_SFZ_GEN_SILENCE,
    TQ_SFZ_GEN_COUNT,
};

// What a controller modifies through an *_onccN opcode (the sampler lists the targets in
// this order).
enum tq_sfz_mod_target {
    TQ_SFZ_MOD_AMPLITUDE = 0, // percent
    TQ_SFZ_MOD_VOLUME,        // dB
    TQ_SFZ_MOD_PAN,           // -100..100
    TQ_SFZ_MOD_TUNE,          // cents
    TQ_SFZ_MOD_AMPEG_DELAY,   // seconds
    TQ_SFZ_MOD_AMPEG_ATTACK,
    TQ_SFZ_MOD_AMPEG_HOLD,
    TQ_SFZ_MOD_AMPEG_DECAY,
    TQ_SFZ_MOD_AMPEG_SUSTAIN, // percent
    TQ_SFZ_MOD_AMPEG_RELEASE,
    TQ_SFZ_MOD_CUTOFF,       // cents
    TQ_SFZ_MOD_RESONANCE,    // dB
    TQ_SFZ_MOD_WIDTH,        // -100..100
    TQ_SFZ_MOD_POSITION,     // -100..100
    TQ_SFZ_MOD_OFFSET,       // frames
    TQ_SFZ_MOD_DELAY,        // seconds
    TQ_SFZ_MOD_AMP_VELTRACK, // percent
    TQ_SFZ_MOD_CUTOFF2,      // cents
    TQ_SFZ_MOD_RESONANCE2,   // dB
    TQ_SFZ_MOD_COUNT,
};

// Bounds that keep a hostile or broken instrument from exhausting the host: nesting of
// #include, the #include lines followed in all (each file is read once per parse however
// often it is included), the bytes of every file read together, the regions and the
// #define text.
#define TQ_SFZ_MAX_INCLUDE_DEPTH 16
#define TQ_SFZ_MAX_INCLUDES 4096
#define TQ_SFZ_MAX_TEXT_BYTES ((size_t)64 << 20)
#define TQ_SFZ_MAX_REGIONS (1u << 17)
#define TQ_SFZ_MAX_DEFINE_BYTES ((size_t)1 << 20)
// Largest SFZ file read from disk (the top file or an include).
#define TQ_SFZ_MAX_FILE_BYTES (16u << 20)
// Controllers 0..TQ_SFZ_NUM_CCS-1 have defaults and ranges; curve_index 0..TQ_SFZ_NUM_CURVES-1.
#define TQ_SFZ_NUM_CCS 512
#define TQ_SFZ_NUM_CURVES 256
// Distinct controller ranges and modifiers one region holds; more are dropped with a WARNING.
#define TQ_SFZ_MAX_CC_RANGES 8
#define TQ_SFZ_MAX_CC_MODS 16
#define TQ_SFZ_MAX_CC_XFADES 4
// LFOs numbered lfo1.. of the second opcode generation that are read.
#define TQ_SFZ_MAX_LFOS 4

struct tq_sfz_cc_range {
    uint16_t cc;
    float lo, hi; // 0..127
};

struct tq_sfz_cc_mod {
    uint16_t target; // tq_sfz_mod_target
    uint16_t cc;
    int16_t curve; // curve_index applied to the controller; 0 (linear) unless set
    float value;   // the change at the controller's full value
};

// A crossfade on a controller (xfin_loccN/xfin_hiccN, xfout_loccN/xfout_hiccN).
struct tq_sfz_cc_xfade {
    uint16_t cc;
    uint8_t out; // 1: fades out over lo..hi, 0: fades in
    float lo, hi;
};

struct tq_sfz_lfo {
    float freq;        // Hz
    float volume;      // dB depth
    float pitch;       // cents depth
    float delay, fade; // seconds
};

// One region as the text defines it. -1 marks an unset offset/end/loop point and a key that
// is no key.
struct tq_sfz_region_def {
    uint32_t path_offset; // resolved sample path in the result's path text; valid when has_sample
    uint32_t path_length;
    int32_t generator; // tq_sfz_generator; TQ_SFZ_GEN_NONE for a file
    uint8_t has_sample;
    int32_t lokey, hikey, lovel, hivel; // keys -1..127 (-1: no key triggers the region)
    int32_t pitch_keycenter, transpose;
    float tune, pitch_keytrack;
    float pitch_veltrack; // cents at full velocity (linear in velocity)
    float pitch_random;   // cents: each note detuned by up to this, either way
    float volume, pan, amp_veltrack, amplitude;
    // The header-level gains and tuning (group_volume, master_amplitude, global_tune...): each
    // adds to (or, for amplitude, multiplies) the region's own, whatever header sets it.
    float group_volume, master_volume, global_volume;          // dB
    float group_amplitude, master_amplitude, global_amplitude; // percent
    float group_tune, master_tune, global_tune;                // cents
    uint8_t phase_invert;                                      // phase=invert
    float amp_keytrack;
    int32_t amp_keycenter;
    float amp_random;   // dB: each note louder by 0 up to this
    float pan_keytrack; // pan per key from pan_keycenter
    int32_t pan_keycenter;
    float width, position;     // stereo samples: the image's width and place, -100..100
    float delay, delay_random; // seconds before the voice starts, plus 0 up to delay_random
    int64_t offset_random;     // frames added to offset, 0 up to this
    int32_t amp_velcurve;      // index of the result's curve, -1 for none
    int64_t offset, end;
    int32_t loop_mode; // tq_sfz_loop_mode
    int64_t loop_start, loop_end;
    int32_t trigger; // tq_sfz_trigger
    float ampeg_delay, ampeg_attack, ampeg_hold, ampeg_decay, ampeg_sustain, ampeg_release;
    // Added at full velocity (linear in velocity): seconds, sustain in percent.
    float ampeg_vel2delay, ampeg_vel2attack, ampeg_vel2hold, ampeg_vel2decay, ampeg_vel2sustain, ampeg_vel2release;
    int64_t group, off_by;
    int32_t off_mode; // tq_sfz_off_mode
    float off_time;
    // Curvature of the release and of an off fade: 0 linear, positive slow at first, negative
    // fast at first.
    float ampeg_release_shape, off_shape;
    int32_t polyphony, note_polyphony; // 0: no limit
    uint32_t polyphony_scope;          // the header that set polyphony (regions under it share)
    float rt_decay;                    // dB per second held, for release triggers
    int32_t seq_length, seq_position;
    float lorand, hirand;
    int32_t sw_lokey, sw_hikey;          // keyswitch range, -1 unset
    int32_t sw_lolast, sw_hilast;        // sw_last as a range, -1 unset
    int32_t sw_down, sw_up, sw_previous; // -1 unset
    int32_t sw_default;                  // -1 unset
    float amplfo_freq, amplfo_depth, amplfo_delay, amplfo_fade;
    float pitchlfo_freq, pitchlfo_depth, pitchlfo_delay, pitchlfo_fade;
    tq_sfz_lfo lfo[TQ_SFZ_MAX_LFOS];
    int32_t fil_type;                 // tq_sfz_filter
    float cutoff;                     // Hz; 0: no filter
    float resonance;                  // dB
    float fil_veltrack, fil_keytrack; // cents at full velocity, cents per key
    int32_t fil_keycenter;
    // The second filter, after the first: fil2_type, cutoff2 (Hz; 0: none), resonance2 (dB).
    int32_t fil2_type;
    float cutoff2, resonance2;
    float fil2_veltrack, fil2_keytrack;
    int32_t fil2_keycenter;
    float fileg_delay, fileg_attack, fileg_hold, fileg_decay, fileg_sustain, fileg_release; // s, %
    float fileg_depth;                                                                      // cents
    int32_t xfin_lovel, xfin_hivel, xfout_lovel, xfout_hivel;                               // velocity crossfades
    uint8_t xf_velcurve, xf_cccurve;                                                        // 0 power (default), 1 gain
    uint8_t cc_trigger; // on_loccN / on_hiccN: a controller starts the region, no key
    uint8_t cc_range_count, cc_mod_count, cc_xfade_count;
    tq_sfz_cc_xfade cc_xfades[TQ_SFZ_MAX_CC_XFADES];
    tq_sfz_cc_range cc_ranges[TQ_SFZ_MAX_CC_RANGES];
    tq_sfz_cc_mod cc_mods[TQ_SFZ_MAX_CC_MODS];
    // note_selfmask: 1 (on, the default) keeps a softer repeat of a note from taking the
    // louder voices that note_polyphony would otherwise stop.
    int32_t note_selfmask;
};
static_assert(std::is_trivially_copyable_v<tq_sfz_region_def>);

// A curve over 0..127: a <curve> (index = its curve_index) or a region's amp_velcurve_N
// points (index -1). After parsing, table holds every point, the unset ones interpolated
// linearly between the set ones (0 at 0 and 1 at 127 unless set).
struct tq_sfz_curve {
    int32_t index;
    float table[128];
    uint8_t set[128];
};
static_assert(std::is_trivially_copyable_v<tq_sfz_curve>);

struct tq_sfz_parse_result {
    tq_sfz_region_def *regions;
    uint32_t count;
    uint32_t capacity;
    char *paths; // NUL-separated resolved sample paths
    size_t paths_length;
    size_t paths_capacity;
    tq_sfz_curve *curves;
    uint32_t curve_count;
    uint32_t curve_capacity;
    int32_t named_curves[TQ_SFZ_NUM_CURVES]; // curve of each curve_index, -1 undefined
    float cc_default[TQ_SFZ_NUM_CCS];        // set_ccN / set_hdccN, normalised 0..1 (0 unset)
    int32_t note_offset;                     // note_offset + 12 * octave_offset
    uint32_t unknown_opcodes;                // occurrences ignored
    // Names that are no SFZ opcode at all (misspellings), each once, ", "-separated; cut short
    // with "..." when they do not fit.
    uint32_t misspelt_opcodes; // distinct names
    char misspelt_names[256];
    uint32_t dropped;  // headers, directives and modifiers dropped
    size_t text_bytes; // bytes read, the top text and every include
};

// A region with every opcode at its default.
void tq_sfz_region_def_defaults(tq_sfz_region_def *def);

// Parses length bytes of text. base_dir (may be nullptr or "") is the directory that sample
// paths and #include names resolve against; with a trailing '/' or without. Fills *out (which
// the caller frees with tq_sfz_parse_result_free, also after a failure). 0;
// TQ_TIMELINE_ERR_OUT_OF_MEMORY; or TQ_TIMELINE_ERR_FULL when the instrument passes
// TQ_SFZ_MAX_TEXT_BYTES or TQ_SFZ_MAX_REGIONS (a WARNING names the bound).
int tq_sfz_parse(const char *text, size_t length, const char *base_dir, tq_sfz_parse_result *out);

// As tq_sfz_parse for the text of the file at path (a virtual path: sample paths resolve
// against its directory; when it names an existing file, that file cannot include itself).
int tq_sfz_parse_path(const char *text, size_t length, const char *path, tq_sfz_parse_result *out);

void tq_sfz_parse_result_free(tq_sfz_parse_result *result);

// The NUL-terminated resolved sample path of a region ("" for none).
const char *tq_sfz_region_path(const tq_sfz_parse_result *result, const tq_sfz_region_def *def);

// The curve with index i of the result (a region's amp_velcurve, or named_curves[n]); nullptr
// for -1 or an index out of range.
const tq_sfz_curve *tq_sfz_result_curve(const tq_sfz_parse_result *result, int32_t i);

// Reads a regular file of at most TQ_SFZ_MAX_FILE_BYTES whole, NUL-terminated, into a malloc'd
// buffer; nullptr when it is missing, not a regular file, too large or unreadable.
char *tq_sfz_read_text_file(const char *path, size_t *length);

// A key as SFZ writes it: a number or a note name such as c4, c#4, eb-1 (c4 is 60). 1 with
// *key set (clamped to -1..127, where -1 is no key), 0 when the text is neither.
int tq_sfz_parse_key(const char *text, size_t length, int32_t *key);

#endif
