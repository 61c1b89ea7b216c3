// SFZ text parser: turns instrument text into flat region definitions, with <global> and
// <group> values inherited, #define substituted, #include files read and sample paths
// resolved against the instrument's directory and default_path. The opcodes it knows are
// listed in audio/sampler.h. The text is outside input: any bytes parse without crashing or
// hanging (nesting, include count, define count and value lengths are bounded).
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

// Nested #include files deeper than this, or more includes than the count, are skipped.
#define TQ_SFZ_MAX_INCLUDE_DEPTH 8
#define TQ_SFZ_MAX_INCLUDES 256
// Largest SFZ file read from disk (the top file or an include).
#define TQ_SFZ_MAX_FILE_BYTES (16u << 20)

// One region as the text defines it. -1 marks an unset offset/end/loop point.
struct tq_sfz_region_def {
    uint32_t path_offset; // resolved sample path in the result's path text; valid when has_sample
    uint32_t path_length;
    int32_t generator; // tq_sfz_generator; TQ_SFZ_GEN_NONE for a file
    uint8_t has_sample;
    int32_t lokey, hikey, lovel, hivel;
    int32_t pitch_keycenter, transpose;
    float tune, pitch_keytrack;
    float volume, pan, amp_veltrack;
    int64_t offset, end;
    int32_t loop_mode; // tq_sfz_loop_mode
    int64_t loop_start, loop_end;
    int32_t trigger; // tq_sfz_trigger
    float ampeg_delay, ampeg_attack, ampeg_hold, ampeg_decay, ampeg_sustain, ampeg_release;
    int64_t group, off_by;
    int32_t seq_length, seq_position;
};
static_assert(std::is_trivially_copyable_v<tq_sfz_region_def>);

struct tq_sfz_parse_result {
    tq_sfz_region_def *regions;
    uint32_t count;
    uint32_t capacity;
    char *paths; // NUL-separated resolved sample paths
    size_t paths_length;
    size_t paths_capacity;
    uint32_t unknown_opcodes; // occurrences ignored
};

// A region with every opcode at its default.
void tq_sfz_region_def_defaults(tq_sfz_region_def *def);

// Parses length bytes of text. base_dir (may be NULL or "") is the directory that sample
// paths and #include names resolve against; with a trailing '/' or without. Fills *out (which
// the caller frees with tq_sfz_parse_result_free, also after a failure). 0, or
// TQ_TIMELINE_ERR_OUT_OF_MEMORY (-2).
int tq_sfz_parse(const char *text, size_t length, const char *base_dir, tq_sfz_parse_result *out);

void tq_sfz_parse_result_free(tq_sfz_parse_result *result);

// The NUL-terminated resolved sample path of a region ("" for none).
const char *tq_sfz_region_path(const tq_sfz_parse_result *result, const tq_sfz_region_def *def);

// Reads a regular file of at most TQ_SFZ_MAX_FILE_BYTES whole, NUL-terminated, into a malloc'd
// buffer; NULL when it is missing, not a regular file, too large or unreadable.
char *tq_sfz_read_text_file(const char *path, size_t *length);

// A key as SFZ writes it: a number or a note name such as c4, c#4, eb-1 (c4 is 60). 1 with
// *key set (clamped to 0..127), 0 when the text is neither.
int tq_sfz_parse_key(const char *text, size_t length, int32_t *key);

#endif
