// The sampler plugin ("sfizz"): plays an SFZ instrument on a mixer channel through the
// project's SFZ engine (audio/sampler.h), always into two channels, replacing what the
// channel's buffers held.
//
// The audio context creates sampler records zeroed, with asset id, volume and volume flag
// set, and gives them only their parameters: until their asset's data arrives their unit
// and plugin slots are empty, so they render nothing and ignore notes.
//
// Threads: render and notes on the audio thread; "quality" may be set and read from the
// control thread (it is applied at the next render); init and loading on the delivering
// thread, on a record that no channel lists yet, whose synthesizer is then swapped into the
// listed record under the audio context's lock.
#ifndef TQ_AUDIO_SAMPLER_PLUGIN_H
#define TQ_AUDIO_SAMPLER_PLUGIN_H

#include <atomic>
#include <cstdint>

#include "audio/unit.h"

struct tq_sampler;

struct tq_audio_sfizz_plugin {
    tq_audio_plugin plugin;       // its implementation pointer holds the tq_sampler
    float volume;                 // instrument volume in dB
    uint8_t volume_flag;          // the volume is applied
    std::atomic<int32_t> quality; // sample quality 0..10, given to the synthesizer every block
    // Kept beside the fields above: the synthesizer's quality as of the last block, which
    // "quality" reads (the synthesizer itself is never touched from the control side).
    std::atomic<int32_t> quality_in_force;
};

// plugin allocated zeroed (its asset id, volume and volume flag are kept). Initialises the
// plugin base, creates a synthesizer for the rate and block size, quality 1, name "sfizz".
// 0, the plugin base's code, or -2 when no synthesizer can be created (the plugin base is
// then released again).
int tq_audio_sfizz_init(tq_audio_sfizz_plugin *plugin, uint32_t block_size, double sample_rate);
// Only the parameters of a sampler (created zeroed, its asset fields kept): the plugin base,
// "quality" at 1, name "sfizz", no synthesizer, so it renders nothing and ignores notes. The
// graph builder makes its samplers so, and deliveries then swap synthesizers in and out of
// the same record (tq_audio_sfizz_swap_loaded), whose parameters the control side may be
// using meanwhile. 0 or the plugin base's code.
int tq_audio_sfizz_init_params(tq_audio_sfizz_plugin *plugin);
// Exchanges the synthesizer, the rate and block size and every plugin and unit slot between
// two samplers; their components, asset ids, volumes and "quality" stay with their records.
void tq_audio_sfizz_swap_loaded(tq_audio_sfizz_plugin *a, tq_audio_sfizz_plugin *b);
// Loads SFZ text; path is the virtual file path its sample paths resolve against. True when
// the text gave a playable instrument; false also for an uninitialised plugin.
bool tq_audio_sfizz_load_string(tq_audio_sfizz_plugin *plugin, const char *path, const char *text);
bool tq_audio_sfizz_load_file(tq_audio_sfizz_plugin *plugin, const char *path);

// The synthesizer, nullptr while the plugin is uninitialised.
tq_sampler *tq_audio_sfizz_get_synth(const tq_audio_sfizz_plugin *plugin);

// Value operations; count, type, flags, name and info come from the descriptor table.
int tq_audio_sfizz_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_audio_sfizz_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

#endif
