// The audio-file decoder: WAV, FLAC, AIFF, Ogg Vorbis and MP3 (and whatever else libsndfile
// reads) from a path or from bytes in memory, read as interleaved 32-bit floats.
//
// Guarantees the players rely on:
// - Every sample read is finite and within TQ_DECODER_MAX_SAMPLE_VALUE: NaN and infinities
//   that a float file holds read as 0 and larger finite values are clipped, so they never
//   reach a mix.
// - A memory decoder owns a private copy of the bytes, or a hold on a shared immutable block,
//   so the caller may free or replace its buffer right after the open.
// - The frame count is what decoding yields, not what a header claims: a truncated file
//   reports only the frames it holds. Counting decodes, and is bounded like the lossy
//   formats' decoding.
// - No file decodes to more than its bytes can honestly carry (tq_decoder_sample_bound). An
//   Ogg stream whose last page claims more is refused at open, before anything is decoded; a
//   file whose data goes on past the bound is refused (or, read once, stops there) after
//   decoding no more than the bound. A few bytes can neither hold the caller for long nor
//   make it hold much.
// - Seeks are exact for every format. Lossy formats (Ogg Vorbis, Opus, MP3) are decoded whole
//   at open, because the library's seeking in them lands on wrong samples; seeking and reading
//   them afterwards touch memory only.
//
// Thread rule: a decoder is used by one thread at a time. Opening and closing allocate and may
// do file I/O; seeking and reading a lossy-format decoder neither allocate nor do I/O, while a
// streamed decoder (PCM, FLAC, AIFF...) reads its source (memory or file) as it goes.
#ifndef TQ_AUDIO_DECODER_H
#define TQ_AUDIO_DECODER_H

#include <cstddef>
#include <cstdint>

// File types reported by tq_decoder_get_type.
enum tq_decoder_type {
    TQ_DECODER_TYPE_WAV = 0,
    TQ_DECODER_TYPE_FLAC = 1,
    TQ_DECODER_TYPE_AIFF = 2,
    TQ_DECODER_TYPE_OGG_VORBIS = 3,
    TQ_DECODER_TYPE_MP3 = 4,
    TQ_DECODER_TYPE_OGG_OPUS = 5,
    TQ_DECODER_TYPE_OTHER = 6,
};

// What a file's bytes can honestly carry, in decoded samples (frames x channels) per byte of
// the file. Ordinary audio stays well below these from any encoder: PCM and lossless files
// carry a few samples a byte, the lowest bit rates of the lossy formats about 50. Crafted
// files carry thousands: FLAC frames of constant or zero-bit escaped subframes, Ogg Vorbis
// streams of one-byte packets.
#define TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE 32
#define TQ_DECODER_LOSSY_SAMPLES_PER_BYTE 128
// What a file may decode to beyond that: digital silence compresses further than any audio
// (about 500 samples a byte in FLAC, up to 1000 in Ogg Vorbis), and short files of it must
// still open. 2^22 samples: 44 s of 48 kHz stereo, 16 MiB as floats.
#define TQ_DECODER_EXTRA_SAMPLES ((uint64_t)1 << 22)

// Float samples are clipped to +-this (36 dB above full scale): far above what real float
// files hold past full scale, and low enough that a voice's gains and a full mix summed on
// it stay finite in 32-bit floats.
#define TQ_DECODER_MAX_SAMPLE_VALUE 64.0f

struct tq_decoder;

// Bytes of a file in memory that several holders share without copying them: the block is
// immutable once made and freed when its last holder releases it. Holders may release from
// any thread.
struct tq_decoder_bytes;

// A block holding a copy of length bytes and a NUL after them, held once by the caller.
// nullptr when it cannot be allocated.
tq_decoder_bytes *tq_decoder_bytes_new(const void *bytes, size_t length);
// The block's bytes (NUL-terminated) and their count.
char *tq_decoder_bytes_data(tq_decoder_bytes *block);
size_t tq_decoder_bytes_length(const tq_decoder_bytes *block);
// Adds a holder; the block.
tq_decoder_bytes *tq_decoder_bytes_hold(tq_decoder_bytes *block);
// Drops a holder, freeing the block with the last one. nullptr is accepted.
void tq_decoder_bytes_release(tq_decoder_bytes *block);

// The decoded samples a file of bytes bytes and of type (tq_decoder_type) may yield: the
// type's samples per byte (TQ_DECODER_LOSSY_SAMPLES_PER_BYTE for Ogg Vorbis, Ogg Opus and
// MP3, TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE for the others) times bytes, plus extra;
// saturating.
uint64_t tq_decoder_sample_bound(int type, uint64_t bytes, uint64_t extra);

// Opens length bytes of a file in memory (copied first). nullptr when bytes is nullptr, length is 0,
// the copy cannot be allocated, the bytes are not a decodable file or they decode past
// tq_decoder_sample_bound(type, length, extra) (a WARNING says so).
tq_decoder *tq_decoder_open_memory(const void *bytes, size_t length, uint64_t extra = TQ_DECODER_EXTRA_SAMPLES);
// As tq_decoder_open_memory, on a shared block instead of a copy: the decoder holds the block
// while it reads from it (a lossy file, decoded at open, lets it go at once). nullptr for a
// nullptr or empty block or bytes that are not a decodable file.
tq_decoder *tq_decoder_open_bytes(tq_decoder_bytes *block);

// Opens the file at path. Only a regular file is opened, and the open never waits: a FIFO,
// device or directory is refused, since reading one could block or never end. nullptr when
// path is nullptr or the file cannot be opened or decoded; then, when status is given, *status
// is TQ_TIMELINE_ERR_INVALID_IO (-31) for a path that names no regular file,
// TQ_TIMELINE_ERR_FULL (-8) for a file that decodes past its bound (as for memory, with a
// WARNING naming the path) and TQ_TIMELINE_ERR_GENERIC (-1) otherwise (0 on success).
tq_decoder *tq_decoder_open_file(const char *path, int *status = nullptr);

// As tq_decoder_open_file, for a caller that reads the file once from the start: nothing is
// decoded at open, so the frame count is what the file's header claims (0 when it does not
// say, growing as frames are read). Reads of a streamed format (PCM, FLAC, AIFF...) end where
// the data really ends, which may be sooner than the claim; reads of a lossy format go on to
// the end of its data whatever it claims. The claim is no size to allocate by. The bound is
// tq_decoder_sample_bound(type, file size, extra): reads stop at it, tq_decoder_past_bound
// then telling that the data went on, and an Ogg stream that claims more opens with nothing
// to read and tq_decoder_past_bound already true. Nothing is logged about the bound: the
// caller knows what the file is for.
tq_decoder *tq_decoder_open_file_once(const char *path, int *status = nullptr,
                                      uint64_t extra = TQ_DECODER_EXTRA_SAMPLES);

// Whether reading stopped at the decoder's bound while the file's data went on, or the file
// claimed more than the bound (a decoder opened with tq_decoder_open_file_once); false for
// nullptr.
bool tq_decoder_past_bound(const tq_decoder *decoder);

// Closes the decoder and frees everything it holds. nullptr is accepted.
void tq_decoder_close(tq_decoder *decoder);

// One of tq_decoder_type; -1 for nullptr.
int tq_decoder_get_type(const tq_decoder *decoder);

// Channels per frame (at least 1); 0 for nullptr.
uint32_t tq_decoder_get_channels(const tq_decoder *decoder);

// Frames per second of the file; 0 for nullptr.
float tq_decoder_get_sample_rate(const tq_decoder *decoder);

// Frames the file holds; 0 for nullptr.
uint64_t tq_decoder_get_frame_count(const tq_decoder *decoder);

// The frame the next read starts at; 0 for nullptr.
uint64_t tq_decoder_get_position(const tq_decoder *decoder);

// The file's first sustain loop (a WAV or AIFF sampler chunk) as frames, the end inclusive:
// 1 with *start and *end set, 0 when the file has none or the loop lies outside the file.
int tq_decoder_get_loop(const tq_decoder *decoder, uint64_t *start, uint64_t *end);

// Moves the read position to frame (0 .. frame count; the frame count itself is the end).
// 0, TQ_TIMELINE_ERR_OVERFLOW (-4) for a frame past the end, TQ_TIMELINE_ERR_INVALID_IO (-31)
// when the file cannot be positioned, TQ_TIMELINE_ERR_INVALID_VALUE (-20) for nullptr. After a
// failure the position is unchanged.
int tq_decoder_seek(tq_decoder *decoder, uint64_t frame);

// Reads up to frames frames into out (frames x channels floats, interleaved) and returns the
// number read: fewer than asked only at the end of the file (or on a read error), 0 for nullptr
// arguments.
uint64_t tq_decoder_read_f32(tq_decoder *decoder, float *out, uint64_t frames);

#endif
