// The decoder over libsndfile. Memory files go through the library's virtual I/O on a private
// copy of the bytes; lossy formats are decoded whole at open (see decoder.h for why).
#include "audio/decoder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/status.h"

struct tq_decoder {
    int type;
    uint32_t channels;
    float sample_rate;
    uint64_t frames;
    uint64_t position;
    bool has_loop;
    uint64_t loop_start;
    uint64_t loop_end;
    // Memory source: the private copy (or the shared block's bytes) and the virtual I/O read
    // position.
    unsigned char *bytes;
    tq_decoder_bytes *shared; // held; nullptr for a private copy
    sf_count_t length;
    sf_count_t offset;
    // Streamed formats keep the library handle; lossy formats hold their decoded frames.
    SNDFILE *file;
    float *pcm;
    // A file source's descriptor (-1 for memory), owned here rather than by the library so
    // that it is closed exactly once whatever the library does on a failed open.
    int fd;
    // The file's samples are integers, which always read as floats within full scale.
    bool integer;
    // Opened for one read from the start without a frame count from its header: reads go on
    // until the data ends.
    bool open_ended;
    // Bytes of the source (the memory copy or the file), and the decoded samples they may
    // yield (tq_decoder_sample_bound).
    uint64_t source_bytes;
    uint64_t bound;
    // Opened to be read once: reads stop at the bound, and past_bound tells that the data
    // went on.
    bool read_once;
    bool past_bound;
};

namespace {

// Channel counts above this are refused: no real asset has them, and they would let a header
// make every per-frame buffer huge.
constexpr int kMaxChannels = 256;
// Frames per read while counting or decoding at open.
constexpr sf_count_t kChunkFrames = 4096;

sf_count_t vio_get_filelen(void *user)
{
    return ((tq_decoder *)user)->length;
}

sf_count_t vio_seek(sf_count_t offset, int whence, void *user)
{
    tq_decoder *d = (tq_decoder *)user;
    sf_count_t base = 0;
    if (whence == SEEK_CUR)
        base = d->offset;
    else if (whence == SEEK_END)
        base = d->length;
    else if (whence != SEEK_SET)
        return -1;
    // Offsets come from the file's own headers: refuse anything outside the bytes.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > d->length - base))
        return -1;
    d->offset = base + offset;
    return d->offset;
}

sf_count_t vio_read(void *ptr, sf_count_t count, void *user)
{
    tq_decoder *d = (tq_decoder *)user;
    if (count <= 0)
        return 0;
    sf_count_t left = d->length - d->offset;
    if (count > left)
        count = left;
    if (count > 0) {
        memcpy(ptr, d->bytes + d->offset, (size_t)count);
        d->offset += count;
    }
    return count;
}

sf_count_t vio_write(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t vio_tell(void *user)
{
    return ((tq_decoder *)user)->offset;
}

SF_VIRTUAL_IO g_vio = {vio_get_filelen, vio_seek, vio_read, vio_write, vio_tell};

int type_of(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64: return TQ_DECODER_TYPE_WAV;
    case SF_FORMAT_FLAC: return TQ_DECODER_TYPE_FLAC;
    case SF_FORMAT_AIFF: return TQ_DECODER_TYPE_AIFF;
    case SF_FORMAT_OGG:
        return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? TQ_DECODER_TYPE_OGG_OPUS : TQ_DECODER_TYPE_OGG_VORBIS;
    case SF_FORMAT_MPEG: return TQ_DECODER_TYPE_MP3;
    default: return TQ_DECODER_TYPE_OTHER;
    }
}

bool is_lossy(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;
}

void close_fd(tq_decoder *d)
{
    if (d->fd >= 0)
        close(d->fd);
    d->fd = -1;
}

// Encodings of whole numbers: nothing they hold can read as NaN or an infinity.
bool integer_encoding(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return true;
    default: return false;
    }
}

// A float file may hold NaN, infinities or values near the float limit; one such sample
// would poison every mix it reaches, and a few decibels of gain on 3e38 already overflow.
// What is not finite reads as 0, as before; the rest is clipped to
// TQ_DECODER_MAX_SAMPLE_VALUE.
void limit_samples(float *samples, uint64_t count)
{
    for (uint64_t k = 0; k < count; ++k) {
        const float v = samples[k];
        if (!std::isfinite(v))
            samples[k] = 0.0f;
        else if (v > TQ_DECODER_MAX_SAMPLE_VALUE)
            samples[k] = TQ_DECODER_MAX_SAMPLE_VALUE;
        else if (v < -TQ_DECODER_MAX_SAMPLE_VALUE)
            samples[k] = -TQ_DECODER_MAX_SAMPLE_VALUE;
    }
}

// How a refusal names its source: the path, or the bytes in memory.
struct source_name {
    char text[96];
    explicit source_name(const char *path)
    {
        if (path)
            snprintf(text, sizeof text, "'%.80s%s'", path, strlen(path) > 80 ? "..." : "");
        else
            snprintf(text, sizeof text, "in memory");
    }
};

void log_past_bound(const tq_decoder *d, const char *path)
{
    TQ_LOG_WARNING(
        "audio %s refused: its %llu bytes decode to more than %llu samples, more than a file of that "
        "size carries",
        source_name(path).text, (unsigned long long)d->source_bytes, (unsigned long long)d->bound);
}

// Decodes the whole file into d->pcm and closes the library handle: within the bound, into a
// buffer of the frames the container claims (when it does, and within the bound) that grows
// only when more arrive.
bool decode_whole(tq_decoder *d, const char *path)
{
    const uint64_t ch = d->channels;
    const uint64_t max_frames = d->bound / ch;
    uint64_t capacity = d->frames > 0 && d->frames <= max_frames ? d->frames : 0;
    uint64_t frames = 0;
    float *pcm = capacity ? (float *)malloc((size_t)(capacity * ch * sizeof(float))) : nullptr;
    if (capacity && !pcm)
        return false;
    float probe[kMaxChannels];
    for (;;) {
        if (frames == capacity) {
            // Full: one frame more, read aside, tells whether the data goes on (seeking back
            // is not exact in these formats).
            const bool more = capacity == 0 || sf_readf_float(d->file, probe, 1) == 1;
            if (!more)
                break;
            if (capacity >= max_frames) {
                free(pcm);
                d->past_bound = true;
                log_past_bound(d, path);
                return false;
            }
            uint64_t grown = capacity ? capacity * 2 : (uint64_t)kChunkFrames * 16;
            if (grown > max_frames)
                grown = max_frames;
            float *p = (float *)realloc(pcm, (size_t)(grown * ch * sizeof(float)));
            if (!p) {
                free(pcm);
                return false;
            }
            pcm = p;
            capacity = grown;
            if (frames > 0) {
                memcpy(pcm + frames * ch, probe, (size_t)ch * sizeof(float));
                limit_samples(pcm + frames * ch, ch);
                frames++;
                continue;
            }
        }
        const uint64_t room = capacity - frames;
        const sf_count_t want = room < (uint64_t)kChunkFrames ? (sf_count_t)room : kChunkFrames;
        const sf_count_t got = sf_readf_float(d->file, pcm + frames * ch, want);
        if (got <= 0)
            break;
        limit_samples(pcm + frames * ch, (uint64_t)got * ch);
        frames += (uint64_t)got;
    }
    sf_close(d->file);
    d->file = nullptr;
    close_fd(d);
    // What a claim made room for beyond the frames is given back.
    if (frames < capacity && frames > 0) {
        float *p = (float *)realloc(pcm, (size_t)(frames * ch * sizeof(float)));
        if (p)
            pcm = p;
    }
    d->pcm = pcm;
    d->frames = frames;
    return true;
}

// Counts the frames a streamed file really yields, then rewinds it. Counting decodes, so a
// few bytes that decode to billions of samples would hold the caller for seconds: past the
// bound the open fails.
bool count_frames(tq_decoder *d, const char *path)
{
    float *scratch = (float *)malloc((size_t)kChunkFrames * d->channels * sizeof(float));
    if (!scratch)
        return false;
    const uint64_t max_frames = d->bound / d->channels;
    uint64_t frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(d->file, scratch, kChunkFrames);
        if (got <= 0)
            break;
        frames += (uint64_t)got;
        if (frames > max_frames) {
            free(scratch);
            d->past_bound = true;
            log_past_bound(d, path);
            return false;
        }
    }
    free(scratch);
    d->frames = frames;
    return sf_seek(d->file, 0, SEEK_SET) == 0;
}

// Header frame counts at or above this are taken as "unknown" (the library's marker is the
// largest count it can hold).
constexpr sf_count_t kUnknownFrames = (sf_count_t)1 << 40;

// The frames the container claims, or 0 when it does not say.
uint64_t claimed_frames(const SF_INFO &info)
{
    return info.frames > 0 && info.frames < kUnknownFrames ? (uint64_t)info.frames : 0;
}

// Whether the container's claim is past the bound, where that claim is the data's own end:
// an Ogg stream's length is the position its last page gives, so a stream that claims more
// than its bytes carry is refused before anything is decoded. Other formats' claims are
// headers that a truncated file may honestly exceed: they are decoded within the bound.
bool claim_past_bound(const tq_decoder *d, const SF_INFO &info)
{
    const uint64_t claim = claimed_frames(info);
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && claim > d->bound / d->channels;
}

// How an open reads the file: counted or decoded whole, or once from the start.
enum class open_mode { counted, once };

// The rest of every open once the library has the file: the format, the bound, and the
// frames. path names the file in a refusal (nullptr: memory). nullptr on failure, with
// *status TQ_TIMELINE_ERR_FULL when the bound refused it.
tq_decoder *finish_open(tq_decoder *d, SNDFILE *file, const SF_INFO &info, open_mode mode, uint64_t extra,
                        const char *path, int *status)
{
    d->file = file;
    if (!file || info.channels < 1 || info.channels > kMaxChannels || info.samplerate <= 0) {
        tq_decoder_close(d);
        return nullptr;
    }
    d->channels = (uint32_t)info.channels;
    d->sample_rate = (float)info.samplerate;
    d->type = type_of(info.format);
    d->integer = integer_encoding(info.format);
    d->bound = tq_decoder_sample_bound(d->type, d->source_bytes, extra);
    d->frames = claimed_frames(info);
    SF_INSTRUMENT inst;
    memset(&inst, 0, sizeof inst);
    if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0 &&
        inst.loops[0].end > inst.loops[0].start) {
        // The library reports the end one past the last looped frame.
        d->has_loop = true;
        d->loop_start = inst.loops[0].start;
        d->loop_end = (uint64_t)inst.loops[0].end - 1;
    }
    bool ok = !claim_past_bound(d, info);
    bool bounded = !ok;
    if (mode == open_mode::once) {
        // Read as it goes: a lossy format to the end of its data, whatever it claims. A claim
        // past the bound leaves nothing to read, for the caller to tell why.
        d->read_once = true;
        d->past_bound = !ok;
        d->open_ended = ok && (d->frames == 0 || is_lossy(info.format));
        if (!ok)
            d->frames = 0;
        ok = true;
    } else if (!ok)
        TQ_LOG_WARNING(
            "audio %s refused: its %llu bytes claim %llu samples, more than the %llu a file of that "
            "size carries",
            source_name(path).text, (unsigned long long)d->source_bytes, (unsigned long long)(d->frames * d->channels),
            (unsigned long long)d->bound);
    else if (is_lossy(info.format)) {
        ok = decode_whole(d, path);
        bounded = !ok && d->past_bound;
    } else {
        ok = count_frames(d, path);
        bounded = !ok && d->past_bound;
    }
    if (status)
        *status = ok ? 0 : bounded ? TQ_TIMELINE_ERR_FULL : TQ_TIMELINE_ERR_GENERIC;
    if (!ok) {
        tq_decoder_close(d);
        return nullptr;
    }
    if (d->has_loop && !d->open_ended && d->loop_end >= d->frames)
        d->has_loop = false;
    return d;
}

} // namespace

struct tq_decoder_bytes {
    std::atomic<int32_t> holders;
    size_t length;
};

namespace {

// The block's bytes follow its header, aligned as the header is.
unsigned char *bytes_of(tq_decoder_bytes *block)
{
    return reinterpret_cast<unsigned char *>(block + 1);
}

// Releases the memory source once nothing more is read from it.
void drop_source(tq_decoder *d)
{
    if (d->shared)
        tq_decoder_bytes_release(d->shared);
    else
        free(d->bytes);
    d->shared = nullptr;
    d->bytes = nullptr;
    d->length = 0;
}

tq_decoder *open_source(tq_decoder *d, unsigned char *bytes, size_t length, tq_decoder_bytes *shared, uint64_t extra)
{
    d->fd = -1;
    d->bytes = bytes;
    d->shared = shared;
    d->length = (sf_count_t)length;
    d->source_bytes = length;
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open_virtual(&g_vio, SFM_READ, &info, d);
    d = finish_open(d, file, info, open_mode::counted, extra, nullptr, nullptr);
    // The lossy formats need their bytes no longer once decoded.
    if (d && !d->file)
        drop_source(d);
    return d;
}

} // namespace

tq_decoder_bytes *tq_decoder_bytes_new(const void *bytes, size_t length)
{
    if (length > SIZE_MAX - sizeof(tq_decoder_bytes) - 1 || (!bytes && length > 0))
        return nullptr;
    auto *block = static_cast<tq_decoder_bytes *>(malloc(sizeof(tq_decoder_bytes) + length + 1));
    if (!block)
        return nullptr;
    new (block) tq_decoder_bytes{{1}, length};
    if (length > 0)
        memcpy(bytes_of(block), bytes, length);
    bytes_of(block)[length] = 0;
    return block;
}

char *tq_decoder_bytes_data(tq_decoder_bytes *block)
{
    return reinterpret_cast<char *>(bytes_of(block));
}

size_t tq_decoder_bytes_length(const tq_decoder_bytes *block)
{
    return block->length;
}

tq_decoder_bytes *tq_decoder_bytes_hold(tq_decoder_bytes *block)
{
    block->holders.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void tq_decoder_bytes_release(tq_decoder_bytes *block)
{
    if (!block || block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    block->~tq_decoder_bytes();
    free(block);
}

tq_decoder *tq_decoder_open_bytes(tq_decoder_bytes *block)
{
    if (!block || block->length == 0 || block->length > (size_t)INT64_MAX)
        return nullptr;
    tq_decoder *d = (tq_decoder *)calloc(1, sizeof(tq_decoder));
    if (!d)
        return nullptr;
    return open_source(d, bytes_of(block), block->length, tq_decoder_bytes_hold(block), TQ_DECODER_EXTRA_SAMPLES);
}

tq_decoder *tq_decoder_open_memory(const void *bytes, size_t length, uint64_t extra)
{
    if (!bytes || length == 0 || length > (size_t)INT64_MAX)
        return nullptr;
    tq_decoder *d = (tq_decoder *)calloc(1, sizeof(tq_decoder));
    if (!d)
        return nullptr;
    auto *copy = (unsigned char *)malloc(length);
    if (!copy) {
        free(d);
        return nullptr;
    }
    memcpy(copy, bytes, length);
    return open_source(d, copy, length, nullptr, extra);
}

namespace {

tq_decoder *open_file(const char *path, int *status, open_mode mode, uint64_t extra)
{
    if (status)
        *status = TQ_TIMELINE_ERR_GENERIC;
    if (!path || !*path)
        return nullptr;
    // Non-blocking, so that opening a FIFO returns at once; the type is then checked on the
    // descriptor itself, so the path cannot be swapped for another file in between.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        if (status)
            *status = TQ_TIMELINE_ERR_INVALID_IO;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    tq_decoder *d = (tq_decoder *)calloc(1, sizeof(tq_decoder));
    if (!d) {
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->source_bytes = (uint64_t)sb.st_size;
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    return finish_open(d, file, info, mode, extra, path, status);
}

} // namespace

tq_decoder *tq_decoder_open_file(const char *path, int *status)
{
    return open_file(path, status, open_mode::counted, TQ_DECODER_EXTRA_SAMPLES);
}

tq_decoder *tq_decoder_open_file_once(const char *path, int *status, uint64_t extra)
{
    return open_file(path, status, open_mode::once, extra);
}

bool tq_decoder_past_bound(const tq_decoder *decoder)
{
    return decoder && decoder->past_bound;
}

uint64_t tq_decoder_sample_bound(int type, uint64_t bytes, uint64_t extra)
{
    const bool lossy =
        type == TQ_DECODER_TYPE_OGG_VORBIS || type == TQ_DECODER_TYPE_OGG_OPUS || type == TQ_DECODER_TYPE_MP3;
    const uint64_t per_byte = lossy ? TQ_DECODER_LOSSY_SAMPLES_PER_BYTE : TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE;
    const uint64_t carried = bytes > UINT64_MAX / per_byte ? UINT64_MAX : bytes * per_byte;
    return carried > UINT64_MAX - extra ? UINT64_MAX : carried + extra;
}

void tq_decoder_close(tq_decoder *decoder)
{
    if (!decoder)
        return;
    if (decoder->file)
        sf_close(decoder->file);
    close_fd(decoder);
    free(decoder->pcm);
    drop_source(decoder);
    free(decoder);
}

int tq_decoder_get_type(const tq_decoder *decoder)
{
    return decoder ? decoder->type : -1;
}

uint32_t tq_decoder_get_channels(const tq_decoder *decoder)
{
    return decoder ? decoder->channels : 0;
}

float tq_decoder_get_sample_rate(const tq_decoder *decoder)
{
    return decoder ? decoder->sample_rate : 0.0f;
}

uint64_t tq_decoder_get_frame_count(const tq_decoder *decoder)
{
    return decoder ? decoder->frames : 0;
}

uint64_t tq_decoder_get_position(const tq_decoder *decoder)
{
    return decoder ? decoder->position : 0;
}

int tq_decoder_get_loop(const tq_decoder *decoder, uint64_t *start, uint64_t *end)
{
    if (!decoder || !decoder->has_loop)
        return 0;
    if (start)
        *start = decoder->loop_start;
    if (end)
        *end = decoder->loop_end;
    return 1;
}

int tq_decoder_seek(tq_decoder *decoder, uint64_t frame)
{
    if (!decoder)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    if (frame > decoder->frames)
        return TQ_TIMELINE_ERR_OVERFLOW;
    if (decoder->file && sf_seek(decoder->file, (sf_count_t)frame, SEEK_SET) != (sf_count_t)frame)
        return TQ_TIMELINE_ERR_INVALID_IO;
    decoder->position = frame;
    return 0;
}

uint64_t tq_decoder_read_f32(tq_decoder *decoder, float *out, uint64_t frames)
{
    if (!decoder || !out || (decoder->read_once && decoder->past_bound))
        return 0;
    const uint64_t left = decoder->frames - decoder->position;
    if (frames > left && !decoder->open_ended)
        frames = left;
    if (decoder->read_once && decoder->file) {
        // Read once, the file is decoded as it is read: no further than its bound.
        const uint64_t limit = decoder->bound / decoder->channels;
        const uint64_t room = decoder->position < limit ? limit - decoder->position : 0;
        if (frames > room)
            frames = room;
        if (frames == 0 && !decoder->past_bound && room == 0) {
            float frame[kMaxChannels];
            decoder->past_bound = sf_readf_float(decoder->file, frame, 1) == 1;
        }
    }
    if (frames == 0)
        return 0;
    uint64_t got;
    if (decoder->file) {
        const sf_count_t n = sf_readf_float(decoder->file, out, (sf_count_t)frames);
        got = n > 0 ? (uint64_t)n : 0;
        if (!decoder->integer)
            limit_samples(out, got * decoder->channels);
    } else {
        memcpy(out, decoder->pcm + decoder->position * decoder->channels,
               (size_t)(frames * decoder->channels * sizeof(float)));
        got = frames;
    }
    decoder->position += got;
    if (decoder->open_ended && decoder->position > decoder->frames)
        decoder->frames = decoder->position;
    return got;
}
