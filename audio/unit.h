// The audio unit: everything in a track's audio graph that renders audio (mixer channels and
// plugins) is a component with a name, a sample rate, a block size and six unit operations.
// The plugin base adds an asset id, a bypass switch and four plugin operations; each plugin
// kind (sampler, file player, reverb) is a record that begins with a tq_audio_plugin.
// Also the planar buffer helpers and the dB to linear conversion shared by the audio layer.
//
// Threads: render and the note operations run on the audio thread under the audio context's
// try-lock; rate and block size changes run on the control thread under that lock.
#ifndef TQ_AUDIO_UNIT_H
#define TQ_AUDIO_UNIT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "timeline/component.h"

#define TQ_AUDIO_NAME_SIZE 128

struct tq_audio_unit;
struct tq_audio_plugin;

// The small steps of the render paths, inlined whatever the compiler weighs: a call per sample
// or per block of four would cost more than the step.
#define TQ_AUDIO_INLINE inline __attribute__((always_inline))

// An empty slot makes its operation a no-op.
struct tq_audio_unit_ops {
    // Processes `channels` planar buffers of `frames` floats in place.
    int (*render)(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **buffers, double sample_rate);
    void (*sample_rate_changed)(tq_audio_unit *unit, double sample_rate);
    // 0, or a negative code when the unit keeps its old size (its buffers are unchanged).
    int (*block_size_changed)(tq_audio_unit *unit, uint32_t block_size);
    // delay: frames into the coming block; reserved: callers pass 0; velocity 0..127.
    void (*note_on)(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note, uint32_t velocity);
    void (*note_off)(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note, uint32_t velocity);
    void (*reset)(tq_audio_unit *unit);
    // Ends every sound at once (voices dropped, tails and delay lines cleared, settings kept)
    // and brings into memory what the render writes. Control thread, while the graph does
    // not render (the track holds no role).
    void (*silence)(tq_audio_unit *unit);
};

struct tq_audio_unit {
    tq_timeline_component component;
    char name[TQ_AUDIO_NAME_SIZE]; // "channel", "sfizz", "fverb" or "playbuf"
    double sample_rate;
    uint32_t block_size; // the most frames one render call may ask for
    tq_audio_unit_ops ops;
};

struct tq_audio_plugin_ops {
    int (*num_inputs)(void);
    int (*num_outputs)(void);
    void (*deinit)(tq_audio_plugin *plugin);
    int (*render)(tq_audio_plugin *plugin, uint32_t frames, uint32_t channels, float **buffers, double sample_rate);
};

// Plugins are allocated zeroed with the C allocator by their creator; a channel that accepts
// one deinitialises and frees it.
struct tq_audio_plugin {
    tq_audio_unit unit; // its render slot is the plugin base's own
    char asset_id[TQ_AUDIO_NAME_SIZE];
    std::atomic<uint8_t> bypass; // while set the buffers pass unchanged
    tq_audio_plugin_ops ops;
    void *implementation; // the kind's own state
};

// Zeroes the unit and initialises its component; 0 or the component's code.
int tq_audio_unit_init(tq_audio_unit *unit);
void tq_audio_unit_deinit(tq_audio_unit *unit);
int tq_audio_unit_render(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **buffers, double sample_rate);
void tq_audio_unit_set_sample_rate(tq_audio_unit *unit, double rate);
// Stores the size and tells the unit; when the unit refuses (its negative code is returned)
// the old size is restored.
int tq_audio_unit_set_block_size(tq_audio_unit *unit, uint32_t size);
void tq_audio_unit_send_note_on(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note,
                                uint32_t velocity);
void tq_audio_unit_send_note_off(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note,
                                 uint32_t velocity);
void tq_audio_unit_reset(tq_audio_unit *unit);
void tq_audio_unit_silence(tq_audio_unit *unit);

// Unit init, bypass off, the unit's render slot set to the plugin base's render; the kind's
// own fields are left as they are. 0 or the unit's code.
int tq_audio_plugin_init(tq_audio_plugin *plugin);
// The kind's deinit slot, then the unit's; the record itself belongs to its owner.
void tq_audio_plugin_deinit(tq_audio_plugin *plugin);

// `channels` zeroed buffers of `frames` floats; nullptr and *error = -2 when memory runs out
// (nothing stays allocated), else *error = 0. error may be nullptr. Their pages are in memory
// when this returns.
float **tq_audio_buffer_alloc(int channels, int frames, int *error);
// `count` zeroed floats whose pages are in memory when this returns (nullptr when memory runs
// out): what the audio thread writes must not fault its pages in during a render. Free with
// free().
float *tq_audio_samples_alloc(size_t count);
// `bytes` zeroed bytes (at least one), their pages in memory when this returns, as above;
// nullptr when memory runs out. Free with free().
void *tq_audio_zeroed_alloc(size_t bytes);
// Reads one byte of every page of [p, p + bytes). Pages a system call brought in may still
// cost thousands of cycles at their first access (a virtual machine's host backs them only
// then): the audio thread must not be the one to pay it, so the control side reads what it
// brought in. Cheap for pages already backed.
void tq_audio_pages_touch(const void *p, size_t bytes);
void tq_audio_buffer_free(float **buffers, int channels);
void tq_audio_buffer_interleave(float **planar, float *interleaved, int channels, int frames);
void tq_audio_buffer_deinterleave(const float *interleaved, float **planar, int channels, int frames);
// dB to linear gain: exp10f(dB * 0.05), the product taken in double.
float tq_audio_dbamp(float db);

#endif
