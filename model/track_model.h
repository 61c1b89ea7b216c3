// The track model: the in-memory form of one track document. Every section of the JSON
// text becomes plain records in growable arrays (the scripts a string-keyed table), and the
// parsed JSON tree is kept so that scripts can still read the document as a table.
//
// Conventions of the records: fixed text fields are NUL-terminated and hold at most n-1
// bytes; owned text fields are heap strings or nullptr (an empty text is never stored); times
// are signed 64-bit microbeats. Every array element is copied deeply and released through
// the element operations declared below, so a copy and its source can be released apart.
//
// A model is written only while it is read and is read-only afterwards; no lock.
#ifndef TQ_MODEL_TRACK_MODEL_H
#define TQ_MODEL_TRACK_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "foundation/array.h"
#include "foundation/strtable.h"
#include "foundation/table.h"
#include "foundation/tempo_map.h"
#include "model/chord.h"
#include "model/scale.h"
#include "model/tuning.h"

struct cJSON;

// Lengths of the fixed text fields, terminating NUL included.
#define TQ_TIMELINE_TRACK_ID_SIZE 37
#define TQ_TIMELINE_TRACK_NAME_SIZE 512
#define TQ_TIMELINE_TRACK_FORMAT_VERSION_SIZE 32
#define TQ_TIMELINE_TRACK_PERFORMER_NAME_SIZE 128
#define TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE 28
#define TQ_TIMELINE_TRACK_MARKER_FUNCTION_SIZE 32
#define TQ_TIMELINE_TRACK_PLUGIN_NAME_SIZE 512
// Instrument/cursor pairs a "tq_core" block keeps.
#define TQ_TIMELINE_TRACK_MAX_MAPPINGS 128
// Values a control keeps.
#define TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES 8

typedef uint32_t tq_timeline_track_object_type;
enum : uint32_t {
    TQ_TIMELINE_TRACK_OBJECT_TYPE_UNKNOWN = 0,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO = 1,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT = 2,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE = 3,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING = 4,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR = 5,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_BEAT_IN_BAR = 6,
    TQ_TIMELINE_TRACK_OBJECT_TYPE_CHORD = 7,
};

typedef uint32_t tq_timeline_performer_type;
enum : uint32_t {
    TQ_TIMELINE_PERFORMER_TYPE_SEQUENCE = 0,
    TQ_TIMELINE_PERFORMER_TYPE_STINGER = 1,
    TQ_TIMELINE_PERFORMER_TYPE_INSTRUMENT = 2,
};

typedef uint32_t tq_timeline_block_type;
enum : uint32_t {
    TQ_TIMELINE_BLOCK_TYPE_UNKNOWN = 0,
    TQ_TIMELINE_BLOCK_TYPE_TQ_CORE = 1,
    TQ_TIMELINE_BLOCK_TYPE_AUDIO = 2,
    TQ_TIMELINE_BLOCK_TYPE_NOTE = 3,
    TQ_TIMELINE_BLOCK_TYPE_SCRIPT = 4,
};

typedef uint32_t tq_timeline_sequence_type;
enum : uint32_t {
    TQ_TIMELINE_SEQUENCE_TYPE_UNKNOWN = 0,
    TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE = 1,
    TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE = 2,
};

typedef uint32_t tq_timeline_media_type;
enum : uint32_t {
    TQ_TIMELINE_MEDIA_TYPE_UNKNOWN = 0,
    TQ_TIMELINE_MEDIA_TYPE_SFZ = 1,
    TQ_TIMELINE_MEDIA_TYPE_AUDIO = 2,
};

typedef uint32_t tq_timeline_marker_type;
enum : uint32_t {
    TQ_TIMELINE_MARKER_TYPE_UNKNOWN = 0,
    TQ_TIMELINE_MARKER_TYPE_JUMP = 1,
    TQ_TIMELINE_MARKER_TYPE_SCRIPT = 2,
};

typedef int32_t tq_timeline_script_type;
enum : int32_t {
    TQ_TIMELINE_SCRIPT_TYPE_LUA = 0,      // base64 text
    TQ_TIMELINE_SCRIPT_TYPE_LUA_STR = 1,  // plain text
    TQ_TIMELINE_SCRIPT_TYPE_LUA_FILE = 2, // path of a file
};

typedef uint32_t tq_timeline_track_control_type;
enum : uint32_t {
    TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER = 0,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_STINGER = 1,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_PART = 2,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_TOGGLE = 3,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_STATE = 4,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_TRIGGER = 5,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_MOTIF = 6,
    TQ_TIMELINE_TRACK_CONTROL_TYPE_PLAYABLE = 7,
};

typedef uint32_t tq_timeline_track_control_level;
enum : uint32_t {
    TQ_TIMELINE_TRACK_CONTROL_LEVEL_SYSTEM = 0,
    TQ_TIMELINE_TRACK_CONTROL_LEVEL_DEFAULT = 1,
    TQ_TIMELINE_TRACK_CONTROL_LEVEL_CUSTOM = 2,
};

typedef uint32_t tq_timeline_state_type;
enum : uint32_t {
    TQ_TIMELINE_STATE_TYPE_GLOBAL = 0,
    TQ_TIMELINE_STATE_TYPE_USER = 1,
    TQ_TIMELINE_STATE_TYPE_MIXER = 2,
    TQ_TIMELINE_STATE_TYPE_CONTROL = 3,
};

typedef uint32_t tq_timeline_state_control_mode;
enum : uint32_t {
    TQ_TIMELINE_STATE_CONTROL_MODE_ABSOLUTE = 0,
    TQ_TIMELINE_STATE_CONTROL_MODE_RELATIVE = 1,
};

// Name tables by value; a value outside a table reads as the empty text.
extern const char *const MEDIA_TYPE_NAMES[3];
extern const char *const TRACK_CONTROL_TYPE_NAMES[8];
extern const char *const TRACK_CONTROL_LEVEL_NAMES[3];

// A timed transport entry. Which member of the value area holds the value depends on type:
// value for tempo (microbeats per second), bar and beat_in_bar, root (semitones) for a
// root, scale, tuning or chord for theirs. An entry of type 0 or above 7 holds no value.
struct tq_timeline_track_object {
    uint32_t type;
    int64_t offset;
    int64_t duration;
    union {
        int64_t value;
        float root;
        tq_timeline_scale scale;
        tq_timeline_tuning tuning;
        tq_timeline_chord chord;
    };
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_object>);
// The tempo map arithmetic reads tempo entries through its own record; keep the two in step.
static_assert(offsetof(tq_timeline_track_object, offset) == offsetof(tq_util_tempo_entry, offset) &&
                  offsetof(tq_timeline_track_object, duration) == offsetof(tq_util_tempo_entry, duration) &&
                  offsetof(tq_timeline_track_object, value) == offsetof(tq_util_tempo_entry, value),
              "tempo entries must match tq_util_tempo_entry");

// One parameter of a performer block; name and interpolation are owned texts.
struct tq_timeline_track_performer_block_param {
    char *name;
    char *interpolation; // an easing-curve name, stored as written
    double min;
    double max;
    uint8_t enabled;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_performer_block_param>);

// One block of a performer's graph. section and key, and the configuration after params,
// are filled for "tq_core" blocks only.
struct tq_timeline_track_performer_block {
    uint32_t type;
    char section[TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE];
    char key[TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE];
    tq_timeline_array params; // of tq_timeline_track_performer_block_param
    int32_t num_instruments;
    int32_t num_cursors;
    int32_t num_mappings; // 0..128
    // num_mappings pairs (instrument, cursor), owned; nullptr when there are none. Apart
    // from the block: most blocks have none, and every loaded track keeps its blocks.
    int32_t (*instrument_cursor_mappings)[2];
    uint8_t percussion;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_performer_block>);

struct tq_timeline_track_performer {
    char name[TQ_TIMELINE_TRACK_PERFORMER_NAME_SIZE];
    uint32_t type;
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    char script[TQ_TIMELINE_TRACK_ID_SIZE];
    tq_timeline_array sequences; // of char *: sequence ids (nullptr entries allowed)
    tq_timeline_array graph;     // of tq_timeline_track_performer_block
    tq_timeline_array overrides; // of char *
    tq_timeline_array media;     // of char *: media ids
    uint8_t percussion;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_performer>);

// One item of a sequence: pitch..channel for "midi_note" (scale is a row of the common
// scales, -1 for none), id (owned) and volume for "audio_source".
struct tq_timeline_track_sequence_item {
    uint32_t type;
    int64_t offset;
    int64_t duration;
    int8_t pitch;
    int8_t velocity;
    int8_t root;
    int8_t chord;
    int8_t scale;
    int8_t channel;
    char *id;
    float volume;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_sequence_item>);

// A sequence always owns valid (possibly empty) roots and scales arrays; only a
// "midi_note" sequence fills them, from its own "data".
struct tq_timeline_track_sequence {
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    uint32_t type;
    int64_t offset;
    int64_t duration;
    int64_t pickup;
    uint8_t loop;
    tq_timeline_array items;  // of tq_timeline_track_sequence_item
    tq_timeline_array roots;  // of tq_timeline_track_object
    tq_timeline_array scales; // of tq_timeline_track_object
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_sequence>);

struct tq_timeline_track_control {
    char *name;
    char *description;
    char *script;
    char *id;
    tq_timeline_array values; // of double, at most 8
    uint32_t type;            // tq_timeline_track_control_type
    uint32_t level;           // tq_timeline_track_control_level
    double lag;
    int32_t curve; // an easing type; -1 for a name outside the easing table
    uint8_t reset;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_control>);

// A media asset. volume is in decibels: an "audio" item holds a value rounded to f32, an
// "sfz" item the full double; reverb belongs to "sfz" items.
struct tq_timeline_track_media_item {
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    uint32_t type;
    char *uri;
    double volume;
    double reverb;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_media_item>);

// jump_offset belongs to "jump" markers, script and function to "script" markers.
struct tq_timeline_track_marker {
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    char *name;
    uint32_t type;
    int64_t offset;
    int64_t duration;
    int64_t jump_offset;
    char script[TQ_TIMELINE_TRACK_ID_SIZE];
    char function[TQ_TIMELINE_TRACK_MARKER_FUNCTION_SIZE];
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_marker>);

// Value of the model's scripts table: the source bytes (not NUL-terminated).
struct tq_timeline_track_script {
    int32_t type; // tq_timeline_script_type
    char *data;
    int64_t size;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_script>);

struct tq_timeline_track_audio_channel_plugin {
    char name[TQ_TIMELINE_TRACK_PLUGIN_NAME_SIZE]; // plugin kind
    char id[TQ_TIMELINE_TRACK_ID_SIZE];            // media id it uses
    tq_timeline_table config;                      // double values by parameter name
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_audio_channel_plugin>);

struct tq_timeline_track_audio_channel_send {
    char aux[TQ_TIMELINE_TRACK_ID_SIZE]; // id of the aux channel it feeds
    uint32_t mode;                       // 1 "pre", else 0
    float volume;                        // decibels
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_audio_channel_send>);

struct tq_timeline_track_audio_channel {
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    char *name;
    float volume; // decibels
    float pan;
    tq_timeline_array performers; // of char *: performer ids
    tq_timeline_array plugins;    // of tq_timeline_track_audio_channel_plugin
    tq_timeline_array sends;      // of tq_timeline_track_audio_channel_send
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_audio_channel>);

// Routing row: the performer (index into performers, -1 unresolved) plays on channels
// (indexes into the model's channels, owned).
struct tq_timeline_track_instrumentation {
    int32_t performer;
    int32_t *channels;
    int32_t num_channels;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_instrumentation>);

struct tq_timeline_track_state_control {
    int32_t control; // index into the model's controls, -3 when the name was not found
    uint32_t mode;   // tq_timeline_state_control_mode
    double *values;  // owned
    int32_t num_values;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_state_control>);

// Only the number of these entries carries information; the reader leaves them zero.
struct tq_timeline_track_state_audio {
    uint8_t reserved[64];
};
static_assert(sizeof(tq_timeline_track_state_audio) == 64);

struct tq_timeline_track_state {
    char *id;
    char *name;
    uint32_t type; // tq_timeline_state_type
    float lag_mult;
    tq_timeline_track_state_control *controls;
    int32_t num_controls;
    tq_timeline_track_state_audio *audio;
    int32_t num_audio;
    tq_timeline_track_instrumentation *instrumentation;
    int32_t num_instrumentation;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_state>);

struct tq_timeline_track_snapshot {
    char *id;
    char *name;
    int32_t *states; // indexes into the model's states; nullptr when empty
    int32_t num_states;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_snapshot>);

struct tq_timeline_track_model {
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    char name[TQ_TIMELINE_TRACK_NAME_SIZE];
    char process_script[TQ_TIMELINE_TRACK_ID_SIZE];
    int64_t pre_roll;
    char format_version[TQ_TIMELINE_TRACK_FORMAT_VERSION_SIZE];
    int32_t format_major;
    int32_t format_minor;
    int32_t format_patch;
    tq_timeline_array tempi;           // of tq_timeline_track_object (tempo)
    tq_timeline_array time_signatures; // never filled by the reader
    tq_timeline_array roots;
    tq_timeline_array scales;
    tq_timeline_array chords;
    tq_timeline_array tunings;
    tq_timeline_array performers;      // of tq_timeline_track_performer
    tq_timeline_array sequences;       // of tq_timeline_track_sequence
    tq_timeline_array controls;        // of tq_timeline_track_control
    tq_timeline_array media;           // of tq_timeline_track_media_item
    tq_timeline_array markers;         // of tq_timeline_track_marker
    tq_timeline_table scripts;         // of tq_timeline_track_script, keyed by script name
    tq_timeline_array channels;        // of tq_timeline_track_audio_channel
    tq_timeline_array aux_channels;    // of tq_timeline_track_audio_channel
    tq_timeline_array instrumentation; // of tq_timeline_track_instrumentation
    tq_timeline_array bars;
    tq_timeline_array beats_in_bars;
    char *title;
    char *artists;               // the artist names joined with ";"
    tq_timeline_array states;    // of tq_timeline_track_state
    tq_timeline_array snapshots; // of tq_timeline_track_snapshot
    // The document as read (up to where its JSON ends), owned; the tree of it is parsed
    // again only when asked for (tq_timeline_track_model_document): a loaded track would
    // otherwise keep some five times its text's size in tree nodes that nothing reads.
    char *text;
    size_t text_length;
    cJSON *json; // that tree once asked for, owned; nullptr before
    // Sequence id -> index of the first sequence of that id, over the first
    // indexed_sequences sequences (tq_timeline_track_model_index_sequences).
    tq_timeline_strtable sequence_ids;
    int32_t indexed_sequences;
    // Performer index -> its first instrumentation row (-1: none), over the
    // indexed_performers performers and indexed_rows rows as they were when indexed
    // (tq_timeline_track_model_index_instrumentation); the render routes every note by it.
    int32_t *performer_rows;
    int32_t indexed_performers;
    int32_t indexed_rows;
};

// Zeroes the model and sets up its arrays and scripts table. 0, or the first negative
// status of a set-up, with nothing left allocated.
int tq_timeline_track_model_init(tq_timeline_track_model *model);
// Releases everything the model owns (not the record itself). A model that was only
// initialised may be released.
void tq_timeline_track_model_deinit(tq_timeline_track_model *model);
// A record of its own, initialised; nullptr with *status set (when status is not nullptr)
// on failure. A track takes the model it is built from in this form and releases it with
// tq_timeline_track_model_free.
tq_timeline_track_model *tq_timeline_track_model_new(int *status);
// Releases the model and the record tq_timeline_track_model_new gave; nullptr is accepted.
void tq_timeline_track_model_free(tq_timeline_track_model *model);

// The whole document as a tree, parsed from the kept text at the first call and kept until
// the model is released; nullptr for a model read from no text or when memory runs out.
// Control thread.
const cJSON *tq_timeline_track_model_document(tq_timeline_track_model *model);
// Releases the tree that reading the model, or an earlier call of the above, left (the next
// call parses the kept text again). nullptr is accepted.
void tq_timeline_track_model_drop_document(tq_timeline_track_model *model);
// Releases what a built track holds in another form, for a model whose track is made: the
// items of the note sequences (the lanes' events) and the plugin lists of the channels (the
// audio graph's plugins). Nothing reads them after that, and the notes are most of what a
// model holds. The sequences and channels themselves stay, and so do the items of other
// sequences (an asset's delivery looks up the file items). nullptr is accepted.
void tq_timeline_track_model_drop_built(tq_timeline_track_model *model);

// Index of the first sequence whose id equals id (at most 36 bytes compared); -3 when none.
// One lookup in a model indexed since its sequences last changed in number, else a search.
int tq_timeline_track_model_find_sequence(const tq_timeline_track_model *model, const char *id);
// Indexes the sequences by id, so that finding each of many sequences does not search them
// all. Index again after the sequences change (find_sequence notices a change in their
// number and searches). 0, or -2 when memory runs out (then find_sequence searches).
int tq_timeline_track_model_index_sequences(tq_timeline_track_model *model);
// Indexes the instrumentation rows by performer, so that finding a performer's row does not
// search them all (its cost stays the same however many performers play). Index again after
// the rows or performers change in number (first_row notices and searches). 0, or -2 when
// memory runs out (then first_row searches).
int tq_timeline_track_model_index_instrumentation(tq_timeline_track_model *model);
// The first instrumentation row of the performer (an index into performers), or nullptr
// when it has none. Reads only: any thread, while nothing changes the model.
const tq_timeline_track_instrumentation *tq_timeline_track_model_first_row(const tq_timeline_track_model *model,
                                                                           int performer);
// Largest offset + duration + pre_roll over the sequences, at least 0, then at least 1.
int64_t tq_timeline_track_model_get_track_duration(const tq_timeline_track_model *model);

// Names of the enumerations; the empty text for a value outside the table.
const char *tq_timeline_media_type_get_name(uint32_t type);
const char *tq_timeline_track_control_type_get_name(uint32_t type);
const char *tq_timeline_track_control_level_get_name(uint32_t level);

// Element operations of the model's containers. Copies are deep and return 0 or -2;
// the user argument is unused.
int tq_timeline_track_object_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_object_deinit_(void *element, void *user);
int tq_timeline_track_performer_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_performer_deinit_(void *element, void *user);
int tq_timeline_track_performer_block_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_performer_block_deinit_(void *element, void *user);
int tq_timeline_track_performer_block_param_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_performer_block_param_deinit_(void *element, void *user);
int tq_timeline_track_sequence_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_sequence_deinit_(void *element, void *user);
int tq_timeline_track_sequence_item_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_sequence_item_deinit_(void *element, void *user);
int tq_timeline_track_control_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_control_deinit_(void *element, void *user);
int tq_timeline_track_media_item_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_media_item_deinit_(void *element, void *user);
int tq_timeline_track_marker_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_marker_deinit_(void *element, void *user);
int tq_timeline_track_script_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_script_deinit_(void *element, void *user);
int tq_timeline_track_audio_channel_array_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_audio_channel_array_deinit_(void *element, void *user);
int tq_timeline_track_audio_channel_plugin_array_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_audio_channel_plugin_array_deinit_(void *element, void *user);
int tq_timeline_track_instrumentation_array_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_instrumentation_array_deinit_(void *element, void *user);
int tq_timeline_track_state_array_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_state_array_deinit_(void *element, void *user);
int tq_timeline_track_snapshot_copy_(void *dst, const void *src, void *user);
void tq_timeline_track_snapshot_deinit_(void *element, void *user);
// Text elements (char *): a nullptr or empty source gives nullptr.
int string_value_copy_(void *dst, const void *src, void *user);
void string_value_deinit_(void *element, void *user);

// Set-up of records that hold arrays, for the reader and for anyone building records by
// hand: every list empty and initialised with its element operations, everything else 0.
// 0 or a negative status (nothing left allocated).
int tq_timeline_track_performer_init_(tq_timeline_track_performer *performer);
int tq_timeline_track_performer_block_init_(tq_timeline_track_performer_block *block, uint32_t type);
int tq_timeline_track_sequence_init_(tq_timeline_track_sequence *sequence);
int tq_timeline_track_control_init_(tq_timeline_track_control *control);
int tq_timeline_track_audio_channel_init_(tq_timeline_track_audio_channel *channel);
int tq_timeline_track_audio_channel_plugin_init_(tq_timeline_track_audio_channel_plugin *plugin);

#endif
