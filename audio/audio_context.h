// The audio context: one track's audio graph. Mixer channels built from the track
// document's audio setup (regular channels first, then aux channels), the sends between
// them, a master channel and an output delay line. Once per block the render runs every
// channel in order, sums them into the master, renders the master and writes the result,
// delayed, into the caller's planar buffers.
//
// Threads: the render (audio thread) only try-locks the context's recursive mutex and
// answers Busy; the rate, block size, delay and connection changes take it blocking on the
// control side, and so does reset (an asset delivery may be replacing plugins meanwhile);
// get_channel and the parameter operations take no lock. The asset loader swaps what a
// delivery loaded into the plugins the channels list under the same lock; the plugin records
// themselves stay for the graph's life, so a plugin's parameters never reach freed memory.
#ifndef TQ_AUDIO_AUDIO_CONTEXT_H
#define TQ_AUDIO_AUDIO_CONTEXT_H

#include <atomic>
#include <cstdint>

#include "audio/asset.h"
#include "audio/channel.h"
#include "foundation/system.h"
#include "model/track_model.h"
#include "timeline/component.h"

#define TQ_AUDIO_CONTEXT_MAX_CONNECTIONS 128
// What the graph builder makes of one document at most; past a bound it logs one WARNING and
// skips the rest of that kind. A reverb's delay lines take about 0.4 MB at 48 kHz (3 MB at
// 192 kHz), so twenty aux channels of sixteen reverbs each could take hundreds of MB.
#define TQ_AUDIO_CONTEXT_MAX_CHANNELS 256 // regular and aux channels together, or performers
#define TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS 32
#define TQ_AUDIO_CONTEXT_MAX_PLUGINS 256
#define TQ_AUDIO_CONTEXT_MAX_REVERBS 16
#define TQ_AUDIO_CONTEXT_MAX_SENDS 1024 // send records read, over all channels
#define TQ_AUDIO_CONTEXT_OUTPUT_CHANNELS 2

struct tq_audio_context {
    tq_timeline_component component; // "num_channels", "num_aux_channels"
    double sample_rate;
    uint32_t block_size;        // the most frames one render may ask for
    tq_audio_channel *channels; // channel_count records, owned: N regular, then A aux
    int32_t channel_count;      // N + A
    int32_t aux_count;          // A
    tq_audio_channel master;    // not in the array, without plugins
    tq_timeline_mutex *mutex;   // recursive; the render only try-locks it
    tq_audio_connection connections[TQ_AUDIO_CONTEXT_MAX_CONNECTIONS];
    int32_t connection_count;
    tq_asset_handler *assets; // the track's assets (not owned)
    // Output delay: capacity is a power of two greater than length; rings owned.
    int32_t delay_capacity;
    int32_t delay_length; // frames; 0 = no delay
    float *delay_rings[TQ_AUDIO_CONTEXT_OUTPUT_CHANNELS];
    int32_t delay_write;
    int64_t delay_time; // microseconds, as set
    // The document the graph was built from (not owned; nullptr without one): the asset loader
    // reads its markers, tempo list and sequences.
    const tq_timeline_track_model *model;
    // Serialises asset deliveries to this graph; never touched by the render.
    tq_timeline_mutex *load_mutex;
    // 1 (as init leaves it) once the graph may be rendered. An owner that builds graphs ahead
    // of their use sets it to 0 after init: what the graph's plugins would only need to be
    // heard (file converters, the pages of synthesizer voices) then waits for the first
    // tq_audio_context_silence, which sets it back to 1, and a delivery made before then
    // leaves it out too. Written on the control side under the lock.
    std::atomic<uint8_t> heard;
    // 1 once the sends' buffers are in memory: they are mapped untouched (a loaded track that
    // never plays keeps them out) and brought in by the first tq_audio_context_silence; later
    // ones are written as they are made. Control side, under the lock.
    uint8_t sends_resident;
    // The sample rate of the latest render call (0 before the first), written by the render.
    // Its file players convert to the rate each render asks for, which may differ from the
    // graph's own rate: the control side reads it to make the converters such a rate needs.
    std::atomic<double> render_rate;
    // Control side only: the render rate the players were last readied for
    // (tq_audio_context_follow_render_rate).
    double rate_readied;
};

// Builds the graph from model (nullptr: no channels) and installs on_asset_loaded_ on assets
// (may be nullptr). 0, or the component's code, -1 when a mutex cannot be made, -2 when memory
// runs out; on failure nothing stays allocated.
int tq_audio_context_init(tq_audio_context *context, uint32_t block_size, const tq_timeline_track_model *model,
                          tq_asset_handler *assets, double sample_rate);
// Tolerates nullptr and a context whose init failed.
void tq_audio_context_deinit(tq_audio_context *context);
// Resets every channel of the array (not the master) that changed since its last reset (the
// others are as a reset leaves them); takes the lock blocking.
void tq_audio_context_reset(tq_audio_context *context);
// Ends every sound of the graph at once: voices dropped, tails, delay lines and buffers
// cleared, the settings kept; the pages the render writes are in memory afterwards. Takes the
// lock blocking; for a graph that is not being rendered (its track holds no role).
void tq_audio_context_silence(tq_audio_context *context);
// 0; -6 while another thread holds the lock; -8 for frames above the block size, -4 for
// more than two channels, -20 for a negative count or missing buffers: in every failure
// nothing is written and the graph does not advance.
int tq_audio_context_render(tq_audio_context *context, int frames, int channels, float **out, double sample_rate);
// The channel at 0..channel_count-1, or nullptr.
tq_audio_channel *tq_audio_context_get_channel(tq_audio_context *context, int index);
// Makes an empty array n channels; n, or -2 (count 0); -20 when the array is not empty.
int tq_audio_context_append_channels(tq_audio_context *context, int n);
// 1 made, 0 already present, -3 bad index, -31 source equals destination, -2 out of memory,
// -8 when the connection table or a channel's connection list is full.
int tq_audio_context_append_connection(tq_audio_context *context, int source, int destination);
int tq_audio_context_set_sample_rate(tq_audio_context *context, double rate);
// 0, or -2 with the old size and buffers kept.
int tq_audio_context_set_block_size(tq_audio_context *context, uint32_t size);
void tq_audio_context_set_delay_time(tq_audio_context *context, int64_t microseconds);
int64_t tq_audio_context_get_delay_time(const tq_audio_context *context);

// The rate of the latest render call, 0 before the first. Any thread.
double tq_audio_context_render_rate(const tq_audio_context *context);
// Readies the graph's file players for render calls at rate: each that can be heard and whose
// file is not at that rate gets its converter, brought into memory (tq_audio_playbuf_prepare_rate).
// Takes the lock blocking; control side.
void tq_audio_context_prepare_rate(tq_audio_context *context, double rate);
// Called on the control side at every step for a graph that holds a role: readies its players
// once for every new rate its render calls come at, so that a file not at that rate is heard
// from the next block on. Takes the lock only when it readies.
void tq_audio_context_follow_render_rate(tq_audio_context *context);

// Value operations; count, type, flags, name and info come from the descriptor table.
int tq_audio_context_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_audio_context_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

// The media type of the item whose plugins play asset_id (what the graph made them from);
// TQ_TIMELINE_MEDIA_TYPE_UNKNOWN without a model or such an item.
uint32_t tq_audio_context_media_type_(const tq_audio_context *context, const char *asset_id);

#endif
