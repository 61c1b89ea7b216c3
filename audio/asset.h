// A track's assets: one record per media item of its document (SFZ instruments and audio
// files), holding the bytes the host delivers, and the loader that brings the plugins of the
// track's audio graph to life when an asset's bytes arrive.
//
// Threads: assets are created with the track and read on the control side. The loader runs
// on the thread that delivers the data; it builds every new synthesizer or decoder without
// the audio context's lock and swaps it into its channel under that lock (which the render
// only try-locks), so a delivery never overlaps a render of the same graph.
#ifndef TQ_AUDIO_ASSET_H
#define TQ_AUDIO_ASSET_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "audio/decoder.h"
#include "timeline/component.h"

#define TQ_ASSET_ID_SIZE 37
#define TQ_ASSET_URI_SIZE 512
// Size of the buffers the loader joins "asset_base_path" and an asset uri in.
#define TQ_ASSET_PATH_SIZE 2048

struct tq_audio_context;
struct tq_asset_handler;

struct tq_asset {
    char id[TQ_ASSET_ID_SIZE];   // the media item's id
    char uri[TQ_ASSET_URI_SIZE]; // the media item's uri (sfz and audio items only)
    uint32_t type;               // tq_timeline_media_type
    char *data;                  // NUL-terminated copy of the delivered bytes (in bytes), or nullptr
    uint32_t length;             // number of bytes delivered
    // The block data lies in, held by the asset: the file players that play it read it
    // through holds of their own, so a file is in memory once however many play it.
    tq_decoder_bytes *bytes;
    uint8_t has_data;
};
static_assert(std::is_trivially_copyable_v<tq_asset>);

// Called after an asset received data. track is the owning track's component (the track's
// first field), through which the loader reads the track's "disk_streaming",
// "asset_base_path", "resample_quality" and "pre_roll" parameters; it may be nullptr (all of
// them then read as off, empty or 0). 0 or a negative status.
typedef int (*tq_asset_loaded_fn)(tq_timeline_component *track, tq_asset_handler *handler, const char *asset_id);

struct tq_asset_handler {
    tq_asset *assets; // count records in the document's media order, owned (C allocator)
    int32_t count;
    tq_asset_loaded_fn loaded; // set to on_asset_loaded_ by the audio context, or nullptr
    tq_audio_context *context; // the audio context that installed the callback (not owned)
};

// Frees every asset's data and the asset array; count 0.
void tq_asset_handler_deinit(tq_asset_handler *handler);
int tq_asset_handler_get_num_assets(const tq_asset_handler *handler);
// Index of the first asset whose id equals id (nullptr counts as empty); -1 when none does; -3
// when the handler counts assets but holds no array.
int tq_asset_handler_find_asset(const tq_asset_handler *handler, const char *id);
// The asset at index, or nullptr outside 0..count-1.
tq_asset *tq_asset_handler_get_asset(const tq_asset_handler *handler, int index);

// "unknown", "sfz" or "audio".
const char *tq_asset_get_typestr(const tq_asset *asset);

// Replaces the asset's copy of its data: with bytes, a copy of length bytes and a NUL;
// with nullptr bytes, no data. 0; -2 when the copy cannot be allocated (the asset is then left
// without data); -20 for a negative length and -4 for a length the record cannot hold
// (both leave the asset unchanged).
int tq_asset_set_asset_data(tq_asset *asset, const void *bytes, int64_t length);

// The loaded callback: loads every plugin of the handler's audio context that plays the
// asset (samplers with its SFZ text, file players from its bytes or, with disk streaming,
// from asset_base_path joined with its uri). 0, or the first failure's status: -3 when the
// asset is unknown, -31 for SFZ text that cannot be read or an asset uri that would leave
// the base path (absolute, or with a ".." component), -4 for a joined path that does not fit
// TQ_ASSET_PATH_SIZE, -2 when memory runs out, or the file player's load status (-31 for a
// path that names a FIFO, device or directory, -1 for audio that decodes to more than its
// bytes carry). An instrument's sample file that cannot be read, or that decodes to more than
// its bytes carry, is left out with its regions, and the instrument plays the rest.
int on_asset_loaded_(tq_timeline_component *track, tq_asset_handler *handler, const char *asset_id);

#endif
