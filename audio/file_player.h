// The file player plugin ("playbuf"): plays one audio asset (WAV, FLAC, AIFF, Ogg Vorbis, MP3)
// on a mixer channel, decoded from the asset's bytes in memory or, with disk streaming, from a
// file path. The file's rate is converted to the output rate by a callback-mode sample-rate
// converter, and a region of the file can loop, the audio that follows the loop end faded out
// over the first second after each wrap so the jump does not click.
//
// The player is a source: its render replaces the channel's buffer contents. A file with one
// channel plays on every rendered channel; a file with more channels than the render plays its
// first ones.
//
// Threads: render, notes, seeks and reset run on the audio thread. A load runs on the thread
// that delivers the asset; it replaces every buffer the render uses, so the caller keeps it
// from overlapping a render of the same player (tq_audio_playbuf_reload swaps under the audio
// context's lock, which the render only try-locks). The "loop" parameter is written from the
// control thread and "loop_count" read there: both are relaxed atomics, and a reload keeps
// the record, so they never reach freed memory. The render allocates nothing, takes no lock and reads
// the disk only for a player loaded from a path.
#ifndef TQ_AUDIO_FILE_PLAYER_H
#define TQ_AUDIO_FILE_PLAYER_H

#include <samplerate.h>

#include <atomic>
#include <cstdint>

#include "audio/decoder.h"
#include "audio/unit.h"
#include "foundation/system.h"

// Frames of the read and resample buffers at the least: blocks of this many frames always
// play, whatever the file's channel count; a larger block size makes them larger.
#define TQ_AUDIO_PLAYBUF_BUFFER_FRAMES 8192
// Frames per read while the crossfade is read at load.
#define TQ_AUDIO_PLAYBUF_CROSSFADE_READ 512
// The most samples per second (file rate x file channels) a file may bring: the converter's
// cost grows with them, and a stereo file at 384 kHz already takes about a third of a
// 512-frame block's time at the best quality. A 10 MHz file took several blocks' time.
#define TQ_AUDIO_PLAYBUF_MAX_INPUT_RATE 768000
// Frame an MP3 file must be able to reach to be accepted.
#define TQ_AUDIO_PLAYBUF_MP3_MIN_FRAME 2257

enum {
    TQ_AUDIO_PLAYBUF_PARAM_LOOP = 0,
    TQ_AUDIO_PLAYBUF_PARAM_LOOP_COUNT = 1,
    TQ_AUDIO_PLAYBUF_NUM_PARAMS = 2,
};

// Created zeroed by its owner. Until a load succeeds its plugin and note slots are empty: it
// renders nothing and ignores notes.
struct tq_audio_playbuf {
    tq_audio_plugin plugin; // its implementation slot holds the decoder too
    tq_decoder *decoder;    // owned
    float *read_buffer;     // buffer_frames x file channels floats: one decoded chunk
    int32_t start_delay;    // frames of silence still to produce before the file's audio
    uint8_t playing;
    SRC_STATE *resampler;   // owned
    float *resample_buffer; // buffer_frames x file channels floats: the converter's output
    int32_t chunk_frames;   // frames the decoding callback produces per call
    int32_t seek_offset;    // frame inside the next block where a pending seek lands; -1 none
    int32_t seek_target;    // file frame to seek to
    int64_t read_position;  // the decoder's frame position as the loop test sees it
    int64_t file_frames;
    float file_sample_rate;
    float *crossfade_buffer;    // crossfade_length x file channels floats, owned
    int32_t crossfade_length;   // frames
    int32_t crossfade_position; // frames
    int64_t loop_end;           // file frame; 0 and 0 without a loop region
    int64_t loop_start;
    std::atomic<int32_t> loop_count; // wraps so far
    std::atomic<uint8_t> loop;       // the loop flag
    uint8_t crossfade_active;
    float gain; // linear: the media volume (1.0 after init)

    // Kept beside the fields above.
    uint32_t file_channels;
    int32_t buffer_frames; // frames the read and resample buffers hold
    int32_t converter;     // the converter type in use (SRC_SINC_*)
    // The converter has read since it was made or last reset. Resetting it costs about as much
    // as converting a few blocks, and a file at the output rate never uses it: rewinds and
    // jumps reset it only when it holds something of the old position.
    uint8_t converter_used;
    // Whether the player can be heard (nullptr: always). A file at the output rate never
    // converts, and the best converter holds most of a megabyte that it clears when made: a
    // player whose graph waits for a role (the flag at 0) makes it, and its output buffer, only
    // when the graph is first silenced for use (tq_audio_unit_silence). Not swapped by a reload.
    const std::atomic<uint8_t> *heard;
    // The rate the graph's latest render call asked for (nullptr, or 0 before one: unknown).
    // The render converts to the rate it is given, so a file not at that rate needs a
    // converter even when it is at the graph's own rate. Not swapped by a reload.
    const std::atomic<double> *render_rate;
    // The converter's pages (its tables and buffers, the code that runs it) were brought in
    // on the control side by a conversion of silence, so the render's first converted blocks
    // take no page fault.
    uint8_t converter_warm;
};

// Zeroes the record, initialises the plugin base, its parameters and its reset slot; gain 1.0.
// 0 or the base's negative code.
int tq_audio_playbuf_init(tq_audio_playbuf *player);

// Loads the file: length > 0 means `source` holds length bytes of the file in memory (copied by
// the decoder); length 0 means `source` is a NUL-terminated path. A load replaces whatever an
// earlier one left (decoder, converter, buffers). Quality 1 selects the medium sinc converter,
// 2 the fastest sinc converter, anything else the best one. Loop seconds are converted at the
// file's rate; negative or NaN seconds count as 0, a loop end of 0 means no loop region.
// 0; -1 when the file cannot be opened, an MP3 cannot reach frame 2257 or the converter cannot
// be made; -7 when the file's rate times its channel count exceeds
// TQ_AUDIO_PLAYBUF_MAX_INPUT_RATE (an ERROR line names both); -31 when the path names no
// regular file (a FIFO, device or directory, refused without waiting); -2 when memory runs
// out. On failure the player is left unloaded and silent.
int tq_audio_playbuf_load(tq_audio_playbuf *player, const char *source, uint32_t length, int resample_quality,
                          double loop_start, double loop_end);

// Loads as tq_audio_playbuf_load does, into the same record: the new file is opened and
// prepared without `lock`, then swapped in under it (the lock the render try-locks; nullptr when
// no render can run), and what the player held before is released after it. The record's
// address, component, gain and loop switch stay, so the control side may keep using the
// player's parameters while a delivery reloads it. The loop count restarts at 0. The same
// results as the load, with the player left unloaded and silent on failure.
int tq_audio_playbuf_reload(tq_audio_playbuf *player, tq_timeline_mutex *lock, const char *source, uint32_t length,
                            int resample_quality, double loop_start, double loop_end);

// As tq_audio_playbuf_reload from bytes in memory, on a shared block that the decoder holds
// rather than copies.
int tq_audio_playbuf_reload_bytes(tq_audio_playbuf *player, tq_timeline_mutex *lock, tq_decoder_bytes *bytes,
                                  int resample_quality, double loop_start, double loop_end);

// Readies the player for render calls at rate (control side, under the lock the render
// try-locks, or while no render can run): a loaded player that can be heard and whose file is
// not at that rate gets its converter if it has none, brought into memory. 0; -1 when the
// converter cannot be made, -2 when memory runs out (logged; the file stays silent at that
// rate until a later call makes it).
int tq_audio_playbuf_prepare_rate(tq_audio_playbuf *player, double rate);

// Starts playing and moves to the file frame `target` at frame `offset` of the next block,
// after `delay` frames of silence. A target outside the file is held to its bounds; a player
// that was stopped plays silence before offset rather than whatever its decoder stood at.
void tq_audio_playbuf_seek(tq_audio_playbuf *player, int target, int offset, int delay);

#endif
