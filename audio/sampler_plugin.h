// The sampler plugin ("sfizz"): plays an SFZ instrument on a mixer channel through the
// project's SFZ engine (audio/sampler.h), always into two channels, replacing what the
// channel's buffers held.
//
// The audio context creates sampler records zeroed, with asset id, volume and volume flag
// set, and leaves them uninitialised: until their asset's data arrives their slots are empty,
// so they render nothing and ignore notes.
//
// Threads: render and notes on the audio thread; "quality" may be set and read from the
// control thread (it is applied at the next render); init and loading on the delivering
// thread, on a record that no channel lists yet.
#ifndef TQ_AUDIO_SAMPLER_PLUGIN_H
#define TQ_AUDIO_SAMPLER_PLUGIN_H

#include <atomic>
#include <cstdint>

#include "audio/unit.h"

struct tq_sampler;

struct tq_audio_sfizz_plugin {
    tq_audio_plugin plugin;        // its implementation pointer holds the tq_sampler
    float volume;                  // instrument volume in dB
    uint8_t volume_flag;           // the volume is applied
    std::atomic<int32_t> quality;  // sample quality 0..10, given to the synthesizer every block
};

// plugin allocated zeroed (its asset id, volume and volume flag are kept). Initialises the
// plugin base, creates a synthesizer for the rate and block size, quality 1, name "sfizz".
// 0, the plugin base's code, or -2 when no synthesizer can be created (the plugin base is
// then released again).
int tq_audio_sfizz_init(tq_audio_sfizz_plugin *plugin, uint32_t block_size, double sample_rate);
// Loads SFZ text; path is the virtual file path its sample paths resolve against. True when
// the text gave a playable instrument; false also for an uninitialised plugin.
bool tq_audio_sfizz_load_string(tq_audio_sfizz_plugin *plugin, const char *path, const char *text);
bool tq_audio_sfizz_load_file(tq_audio_sfizz_plugin *plugin, const char *path);

// The synthesizer, NULL while the plugin is uninitialised.
tq_sampler *tq_audio_sfizz_get_synth(const tq_audio_sfizz_plugin *plugin);

// Value operations; count, type, flags, name and info come from the descriptor table.
int tq_audio_sfizz_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_audio_sfizz_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

#endif
