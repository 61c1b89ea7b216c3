// The mixer channel: sums its incoming sends, feeds its outgoing sends before and after its
// plugins, runs its plugins in place on two planar buffers and applies its gain (a breakpoint
// envelope on the linear amp, a 10 ms mute ramp, phase inversion, a +12 dB ceiling).
//
// Threads: the render and everything the scheduler delivers (notes, fades, seeks) run on the
// audio thread under the audio context's try-lock. Parameter sets come from the control
// thread: "amp", "mute", "phase_invert" and "aux_0_send" are relaxed atomic stores that the
// next block picks up; "env_amp" and "env_amp_status" (and the envelope stop that "amp"
// implies) are applied under `lock`, the owning audio context's mutex, which the render side
// only ever try-locks, so a render never sees a half-written envelope.
#ifndef TQ_AUDIO_CHANNEL_H
#define TQ_AUDIO_CHANNEL_H

#include <atomic>
#include <cstdint>

#include "audio/envelope.h"
#include "audio/unit.h"
#include "foundation/system.h"

#define TQ_AUDIO_CHANNEL_MAX_CONNECTIONS 32
#define TQ_AUDIO_CHANNEL_MAX_PLUGINS 16
#define TQ_AUDIO_CHANNEL_LABEL_SIZE 128
// +12 dB; every channel gain and send volume is clamped to 0 .. this before it multiplies. A
// channel's "amp" is stored as set (NaN as 0, an infinity as its end) and limited where it
// multiplies.
#define TQ_AUDIO_AMP_MAX 3.981072f
// The same ceiling for a level given in dB (a channel's, a send's or a media item's volume).
#define TQ_AUDIO_LEVEL_MAX_DB 12.0f

enum {
    TQ_AUDIO_SEND_POST_FADER = 0,
    TQ_AUDIO_SEND_POST_PLUGIN = 1, // before the fader (the document's "pre")
    TQ_AUDIO_SEND_PRE_PLUGIN = 2,
};

// A send from one channel of a context to another. The context keeps it at a stable address;
// the source lists it among its outputs, the destination among its inputs.
struct tq_audio_connection {
    std::atomic<float> volume; // linear gain of the send
    int32_t mode;              // TQ_AUDIO_SEND_*
    float **buffers;           // channels planar buffers of frames floats, owned
    int32_t channels;
    int32_t frames;
    int32_t source;      // index of the sending channel in the context
    int32_t destination; // index of the receiving channel
    // Set by its source's render when it wrote nothing but +0 into the buffers, which then
    // hold +0 only: the destination and the context's clearing pass them by. Audio thread.
    uint8_t silent;
};

// Whether a context's mix leaves the connection zeroed once its destination has read it
// (tq_audio_channel_render_mix): its source renders before the destination, and the
// destination, with reader_buffers buffers of its own, reads every one of its buffers.
inline bool tq_audio_connection_consumed(const tq_audio_connection *connection, int reader_buffers)
{
    return connection->source < connection->destination && connection->channels <= reader_buffers;
}

struct tq_audio_channel {
    tq_audio_unit unit; // named "channel", component kind 0
    char label[TQ_AUDIO_CHANNEL_LABEL_SIZE];
    tq_audio_plugin **plugins; // owned; room for TQ_AUDIO_CHANNEL_MAX_PLUGINS, made by the first append
    int32_t plugin_count;
    std::atomic<float> amp; // linear gain
    float amp_default;      // the amp a reset restores
    tq_audio_connection *inputs[TQ_AUDIO_CHANNEL_MAX_CONNECTIONS];
    int32_t input_count;
    tq_audio_connection *outputs[TQ_AUDIO_CHANNEL_MAX_CONNECTIONS];
    int32_t output_count;
    float **buffers; // buffer_count planar buffers of block_size floats, owned
    int32_t buffer_count;
    std::atomic<uint8_t> phase_invert;
    std::atomic<uint8_t> mute; // the requested mute
    uint8_t mute_state;        // the mute that the ramp has reached
    double inverse_sample_rate;
    double ramp_rate;     // 1 / ramp time in seconds
    int32_t ramp_counter; // frames into the running ramp
    int32_t ramp_length;  // frames of a ramp
    tq_envelope envelope; // on the amp
    float *gain;          // block_size floats: the envelope's output of the current block
    // gain and the two buffers share one mapping of these bytes (foundation/pages.h), which stays
    // out of memory until the channel is first silenced (when its track can first be heard)
    // and from then on is written at once whenever it is made again.
    size_t block_bytes;
    uint8_t block_resident;
    int64_t media_start_frame;
    int64_t media_end_frame;
    uint8_t has_media;
    // The owning audio context's mutex (not owned; nullptr for a channel outside a context).
    tq_timeline_mutex *lock;
    // Set by whatever can leave the channel other than a reset leaves it (a parameter set, a
    // note, a fade, a render); cleared by the reset. A context's reset skips the channels
    // without it, so that resetting a track that never played costs little.
    std::atomic<uint8_t> changed;
};

// 0, the component's code or -2; on failure nothing stays allocated.
int tq_audio_channel_init(tq_audio_channel *channel, uint32_t block_size, double sample_rate);
void tq_audio_channel_deinit(tq_audio_channel *channel);
// Resets every plugin (a sampler releases what it plays within 20 ms, so that nothing is
// held; a file player stops and rewinds; a reverb's tank empties), clears the buffers, restores amp_default and clears
// the envelope. Mute, phase invert, sends and plugin settings stay.
void tq_audio_channel_reset(tq_audio_channel *channel);
// Ends the sound of every plugin at once (tq_audio_unit_silence) and zeroes the buffers as
// tq_audio_channel_clear does; the settings stay. Control thread, while the graph does not
// render.
void tq_audio_channel_silence(tq_audio_channel *channel);
// Zeroes every input and output connection's buffers and the channel's own.
void tq_audio_channel_clear(tq_audio_channel *channel);
// The render of a channel in its context's mix: as the unit's render on the channel's own
// buffers, but the gained output is added into mix (the first `channels` of its buffers, at
// least frames long), and the own buffers and the consumed input connections (see
// tq_audio_connection_consumed) are left zeroed for the next block. Audio thread.
int tq_audio_channel_render_mix(tq_audio_channel *channel, uint32_t frames, uint32_t channels, float **mix,
                                double sample_rate);
// The channel owns the plugin from then on (0). -2 when the list cannot be made, -8 when it
// is full: the plugin then still belongs to the caller.
int tq_audio_channel_append_plugin(tq_audio_channel *channel, tq_audio_plugin *plugin);
// 0, or -8 at TQ_AUDIO_CHANNEL_MAX_CONNECTIONS.
int tq_audio_channel_append_output(tq_audio_channel *channel, tq_audio_connection *connection);
int tq_audio_channel_append_input(tq_audio_channel *channel, tq_audio_connection *connection);
void tq_audio_channel_send_note_on(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                   uint32_t velocity);
void tq_audio_channel_send_note_off(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                    uint32_t velocity);
// Whether the mix loops may use AVX2 where the processor has it (the default) or keep to the
// baseline instructions, for comparing both forms (they give the same samples). Any thread.
// True when AVX2 is now in use.
bool tq_audio_channel_allow_avx2(bool allow);
// A linear gain into 0 .. TQ_AUDIO_AMP_MAX; NaN gives 0.
float tq_audio_gain_clamp(double v);
// A level in dB as a linear gain: at most TQ_AUDIO_LEVEL_MAX_DB, at least silence; NaN gives
// silence.
float tq_audio_level(double db);
// Fades the amp from `from` to `to` (each clamped as a gain) over frames, starting now (audio
// thread).
void tq_audio_channel_fade(tq_audio_channel *channel, int frames, float from, float to);

// Value operations; count, type, flags, name and info come from the descriptor table.
int tq_audio_channel_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_audio_channel_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

#endif
