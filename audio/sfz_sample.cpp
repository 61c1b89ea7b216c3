// The sample store: a process-wide list of decoded files, counted by their users.
#include "audio/sfz_sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "audio/decoder.h"
#include "audio/sfz_parser.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

struct Entry {
    tq_sfz_sample sample; // first, so a sample pointer is its entry
    Entry *next;
    // The file itself: every spelling of its path ("x", "./x", a link) shares one entry.
    // A file rewritten in place is another file: a write always changes the inode's change
    // time, even when the size and modification time are set back as they were.
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    // Changed so shortly before it was decoded that a rewrite may have left even its change
    // time as it was (times are kept to a clock tick, or to 2 s on some file systems): such
    // a file is only shared while its bytes still hash to digest.
    bool racy;
    uint64_t digest;
    float *buffer;
    size_t buffer_bytes;
    int refs;
    uint64_t seen_in; // the instrument load that acquired it last (0: none)
};

std::mutex g_cache_mutex;
Entry *g_cache = nullptr;

// A file by what names it and what a write changes.
struct FileKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

// The instrument being loaded on this thread, between begin and end.
struct InstrumentLoad {
    uint64_t id = 0; // 0 outside a load
    // Samples its files may still decode to beyond what their bytes carry, and what they used.
    uint64_t extra_left = 0, extra_used = 0;
    // The files it refused, so that one named by many regions is decoded (and told) once.
    std::vector<FileKey> refused;
    bool any_refused = false;
};
thread_local InstrumentLoad t_load;
std::atomic<uint64_t> g_next_load{1};

constexpr int kCycleFrames = 512;
constexpr double kMiddleC = 261.6255653005986;

bool regular_file(const char *path, struct stat *sb = nullptr)
{
    // A FIFO or device named by instrument text must not block or stream forever.
    struct stat own;
    if (!sb)
        sb = &own;
    return stat(path, sb) == 0 && S_ISREG(sb->st_mode);
}

// Instruments written on file systems that ignore case may name "Piano_C4.WAV" for the file
// "piano_c4.wav". When path is not a regular file, each of its components that does not exist
// is matched against its directory ignoring case; true with the path found in out.
bool resolve_ignoring_case(const char *path, char *out, size_t size)
{
    const size_t n = strlen(path);
    if (n + 1 > size)
        return false;
    size_t o = 0;
    size_t i = 0;
    if (path[0] == '/') {
        out[o++] = '/';
        i = 1;
    }
    out[o] = 0;
    while (i < n) {
        size_t end = i;
        while (end < n && path[end] != '/')
            end++;
        const size_t len = end - i;
        if (len > 0) {
            if (o > 0 && out[o - 1] != '/')
                out[o++] = '/';
            memcpy(out + o, path + i, len);
            out[o + len] = 0;
            struct stat sb;
            if (stat(out, &sb) != 0) {
                out[o] = 0;
                DIR *dir = opendir(o ? out : ".");
                bool found = false;
                if (dir) {
                    for (const dirent *e = readdir(dir); e && !found; e = readdir(dir)) {
                        if (strlen(e->d_name) == len && strncasecmp(e->d_name, path + i, len) == 0) {
                            memcpy(out + o, e->d_name, len);
                            found = true;
                        }
                    }
                    closedir(dir);
                }
                if (!found)
                    return false;
                out[o + len] = 0;
            }
            o += len;
        }
        i = end + 1;
    }
    return regular_file(out);
}

// Buffers from this size on are mapped whole, with their pages made present in one call (as
// huge pages where the system allows): faulting them in one page at a time as the decoder
// first writes them cost several times the decoding itself.
constexpr size_t kMappedBytes = (size_t)1 << 20;
// Linux 5.14 and later; on older kernels the advice is refused and the pages fault in as used.
constexpr int kPopulateWrite = 23;

float *alloc_buffer(size_t bytes)
{
    if (bytes < kMappedBytes)
        return (float *)malloc(bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    madvise(p, bytes, kPopulateWrite);
    return (float *)p;
}

void free_buffer(float *buf, size_t bytes)
{
    if (!buf)
        return;
    if (bytes < kMappedBytes)
        free(buf);
    else
        munmap(buf, bytes);
}

// Planar storage for frames x channels with guards: the guards are zeroed, the frames are
// left for the caller to write (zeroing them first would touch every page twice).
float *alloc_planar(uint32_t channels, int64_t frames, tq_sfz_sample *s, size_t *bytes)
{
    const int64_t stride = frames + 2 * TQ_SFZ_SAMPLE_GUARD;
    *bytes = (size_t)(stride * channels) * sizeof(float);
    float *buf = alloc_buffer(*bytes);
    if (!buf)
        return nullptr;
    for (uint32_t c = 0; c < channels; c++) {
        memset(buf + c * stride, 0, sizeof(float) * TQ_SFZ_SAMPLE_GUARD);
        memset(buf + c * stride + TQ_SFZ_SAMPLE_GUARD + frames, 0, sizeof(float) * TQ_SFZ_SAMPLE_GUARD);
    }
    s->data[0] = buf + TQ_SFZ_SAMPLE_GUARD;
    s->data[1] = channels > 1 ? buf + stride + TQ_SFZ_SAMPLE_GUARD : s->data[0];
    s->channels = channels;
    s->frames = frames;
    return buf;
}

constexpr uint64_t kChunkFrames = 4096;
// The decoder opens files of at most this many channels.
constexpr uint32_t kMaxFileChannels = 256;

// The first two channels of n interleaved frames of ch channels into l and r; the common
// stereo file compiled on its own, so that it vectorises.
template <uint32_t Ch>
void deinterleave_n(const float *in, uint32_t ch, float *__restrict l, float *__restrict r, uint64_t n)
{
    const uint64_t stride = Ch ? Ch : ch;
    for (uint64_t i = 0; i < n; i++) {
        l[i] = in[i * stride];
        r[i] = in[i * stride + 1];
    }
}

void deinterleave(const float *in, uint32_t ch, float *l, float *r, uint64_t n)
{
    if (ch == 2)
        deinterleave_n<2>(in, ch, l, r, n);
    else
        deinterleave_n<0>(in, ch, l, r, n);
}

// Decodes up to frames frames into the planar channels l (and r): a mono file straight into
// place, wider files through a small interleaved chunk. The frames decoded.
uint64_t decode_frames(tq_decoder *d, uint32_t file_ch, float *l, float *r, uint64_t frames)
{
    if (file_ch == 1) {
        uint64_t at = 0;
        // In chunks: a read that meets damaged data can come back empty, and one short read
        // must not lose the frames decoded before it.
        while (at < frames) {
            const uint64_t n = tq_decoder_read_f32(d, l + at, frames - at < kChunkFrames ? frames - at : kChunkFrames);
            if (n == 0)
                break;
            at += n;
        }
        return at;
    }
    float *chunk = (float *)malloc((size_t)kChunkFrames * file_ch * sizeof(float));
    if (!chunk)
        return 0;
    uint64_t at = 0;
    while (at < frames) {
        const uint64_t want = frames - at < kChunkFrames ? frames - at : kChunkFrames;
        const uint64_t n = tq_decoder_read_f32(d, chunk, want);
        if (n == 0)
            break;
        deinterleave(chunk, file_ch, l + at, r + at, n);
        at += n;
    }
    free(chunk);
    return at;
}

// Planar storage being filled: channel c's frames start at buf + c * stride + GUARD, with
// stride = capacity + 2 * GUARD.
struct Planar {
    float *buf;
    size_t bytes;
    uint32_t channels;
    uint64_t capacity;
};

size_t planar_bytes(uint32_t channels, uint64_t capacity)
{
    return (size_t)((capacity + 2 * TQ_SFZ_SAMPLE_GUARD) * channels) * sizeof(float);
}

// Moves a buffer to a new size, keeping its first bytes. Large buffers are remapped, so
// that growing one costs no copy; the new pages are made present as alloc_buffer does.
float *resize_buffer(float *buf, size_t bytes, size_t new_bytes)
{
    if (bytes >= kMappedBytes && new_bytes >= kMappedBytes) {
        void *p = mremap(buf, bytes, new_bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            return nullptr;
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t from = (bytes + page - 1) / page * page;
        if (new_bytes > from)
            madvise((char *)p + from, new_bytes - from, kPopulateWrite);
        return (float *)p;
    }
    float *fresh = alloc_buffer(new_bytes);
    if (!fresh)
        return nullptr;
    memcpy(fresh, buf, bytes < new_bytes ? bytes : new_bytes);
    free_buffer(buf, bytes);
    return fresh;
}

// Gives p room for capacity frames, of which the first filled are kept (with the guard
// before each channel). The second channel's frames move with its new start: after the
// resize when it grows, before it when it shrinks.
bool planar_resize(Planar &p, uint64_t capacity, uint64_t filled)
{
    const size_t old_stride = (size_t)p.capacity + 2 * TQ_SFZ_SAMPLE_GUARD;
    const size_t new_stride = (size_t)capacity + 2 * TQ_SFZ_SAMPLE_GUARD;
    const size_t moved = sizeof(float) * (TQ_SFZ_SAMPLE_GUARD + (size_t)filled);
    const size_t new_bytes = planar_bytes(p.channels, capacity);
    if (p.channels > 1 && new_stride < old_stride)
        memmove(p.buf + new_stride, p.buf + old_stride, moved);
    float *buf = resize_buffer(p.buf, p.bytes, new_bytes);
    if (!buf) {
        // A failed shrink leaves the old buffer: put the second channel back where it was.
        if (p.channels > 1 && new_stride < old_stride)
            memmove(p.buf + old_stride, p.buf + new_stride, moved);
        return false;
    }
    if (p.channels > 1 && new_stride > old_stride)
        memmove(buf + new_stride, buf + old_stride, moved);
    p.buf = buf;
    p.bytes = new_bytes;
    p.capacity = capacity;
    return true;
}

float *channel_of(const Planar &p, uint32_t c)
{
    return p.buf + (size_t)c * ((size_t)p.capacity + 2 * TQ_SFZ_SAMPLE_GUARD) + TQ_SFZ_SAMPLE_GUARD;
}

// The frames to make room for first: the header's claim, but no more than the file's bytes
// could hold at two frames a byte (uncompressed audio holds at most one, real compressed
// audio about one): a header is a claim, and a larger one is grown into as frames arrive.
uint64_t first_capacity(uint64_t claim, uint64_t file_bytes, uint64_t limit)
{
    uint64_t plausible = file_bytes > (limit >> 1) ? limit : file_bytes * 2 + kChunkFrames;
    if (claim > 0 && claim < plausible)
        plausible = claim;
    return plausible < limit ? plausible : limit;
}

// Why a decode failed.
enum DecodeFault { DECODE_OK, DECODE_UNREADABLE, DECODE_PAST_BOUND, DECODE_NO_MEMORY };

// What a decode read of the file: its type, and the samples (frames x every channel of the
// file) it decoded, kept or not.
struct Decoded {
    int type;
    uint64_t samples;
};

// Decodes the whole file into planar floats, growing the buffer as frames arrive and
// shrinking it to what decoded: what the sample holds is what the file really yields,
// whatever its header says. A file that decodes past tq_decoder_sample_bound(type,
// file_bytes, extra) fails with DECODE_PAST_BOUND, having decoded no more than that.
DecodeFault decode_into(Entry *e, const char *path, uint64_t file_bytes, uint64_t extra, Decoded *out)
{
    *out = Decoded{TQ_DECODER_TYPE_OTHER, 0};
    tq_decoder *d = tq_decoder_open_file_once(path, nullptr, extra);
    if (!d)
        return DECODE_UNREADABLE;
    const uint32_t file_ch = tq_decoder_get_channels(d);
    const uint32_t ch = file_ch > 1 ? 2 : 1;
    out->type = tq_decoder_get_type(d);
    const uint64_t limit = tq_decoder_sample_bound(out->type, file_bytes, extra) / file_ch;
    Planar p{nullptr, 0, ch, first_capacity(tq_decoder_get_frame_count(d), file_bytes, limit)};
    p.bytes = planar_bytes(ch, p.capacity);
    p.buf = alloc_buffer(p.bytes);
    DecodeFault fault = p.buf ? DECODE_OK : DECODE_NO_MEMORY;
    for (uint32_t c = 0; c < ch && p.buf; c++)
        memset(channel_of(p, c) - TQ_SFZ_SAMPLE_GUARD, 0, sizeof(float) * TQ_SFZ_SAMPLE_GUARD);
    uint64_t got = 0;
    while (fault == DECODE_OK) {
        got += decode_frames(d, file_ch, channel_of(p, 0) + got, channel_of(p, ch - 1) + got, p.capacity - got);
        if (got < p.capacity)
            break; // the data ended, or reached the bound
        // Full: one frame more tells whether the data goes on.
        float probe[kMaxFileChannels];
        const bool more = file_ch <= kMaxFileChannels && tq_decoder_read_f32(d, probe, 1) == 1;
        if (!more)
            break;
        if (p.capacity >= limit)
            fault = DECODE_PAST_BOUND;
        else if (!planar_resize(p, p.capacity > limit - p.capacity ? limit : p.capacity * 2, got))
            fault = DECODE_NO_MEMORY;
        else {
            channel_of(p, 0)[got] = probe[0];
            channel_of(p, ch - 1)[got] = probe[file_ch > 1 ? 1 : 0];
            got++;
        }
    }
    if (fault == DECODE_OK && tq_decoder_past_bound(d))
        fault = DECODE_PAST_BOUND;
    if (fault == DECODE_OK && got == 0)
        fault = DECODE_UNREADABLE;
    // Decoded, kept or not: what the reads went through (nothing for a claim refused at open).
    out->samples = tq_decoder_get_position(d) * file_ch;
    // The buffer ends with the sample: what a lying header made room for is given back.
    if (fault == DECODE_OK && got < p.capacity)
        planar_resize(p, got, got);
    if (fault != DECODE_OK) {
        free_buffer(p.buf, p.bytes);
        tq_decoder_close(d);
        return fault;
    }
    const uint64_t frames = got;
    for (uint32_t c = 0; c < ch; c++)
        memset(channel_of(p, c) + frames, 0, sizeof(float) * TQ_SFZ_SAMPLE_GUARD);
    e->buffer = p.buf;
    e->buffer_bytes = p.bytes;
    e->sample.data[0] = channel_of(p, 0);
    e->sample.data[1] = channel_of(p, ch - 1);
    e->sample.channels = ch;
    e->sample.frames = (int64_t)frames;
    e->sample.sample_rate = tq_decoder_get_sample_rate(d);
    uint64_t ls, le;
    if (tq_decoder_get_loop(d, &ls, &le) && le < frames) {
        e->sample.has_loop = 1;
        e->sample.loop_start = (int64_t)ls;
        e->sample.loop_end = (int64_t)le;
    }
    tq_decoder_close(d);
    return DECODE_OK;
}

} // namespace

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileKey key_of(const struct stat &sb)
{
    return FileKey{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim};
}

bool same_key(const FileKey &a, const FileKey &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// Seconds within which a change and a later rewrite may carry the same change time: the
// coarsest file-system times (2 s), above any clock tick.
constexpr time_t kRacySeconds = 2;

// Hashes the file's bytes (not to withstand an attacker, only to tell a rewrite); false when
// it cannot be read.
bool digest_file(const char *path, uint64_t *digest)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr size_t kChunk = (size_t)1 << 20;
    auto *buf = (unsigned char *)malloc(kChunk);
    uint64_t h = 0x9e3779b97f4a7c15ull;
    uint64_t total = 0;
    ssize_t n = 0;
    while (buf && (n = read(fd, buf, kChunk)) > 0) {
        size_t i = 0;
        for (; i + 8 <= (size_t)n; i += 8) {
            uint64_t w;
            memcpy(&w, buf + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        for (; i < (size_t)n; i++)
            h = (h ^ buf[i]) * 0x100000001b3ull;
        total += (uint64_t)n;
    }
    const bool whole = buf && n == 0;
    close(fd);
    free(buf);
    *digest = h ^ total;
    return whole;
}

bool racy(const struct stat &sb, const struct timespec &decoded_at)
{
    return sb.st_ctim.tv_sec + kRacySeconds >= decoded_at.tv_sec;
}

// Whether e holds the file: the same key and, for an entry decoded right after a change,
// the same bytes (hashed at most once per acquire, into *digest).
bool holds(const Entry &e, const struct stat &sb, const char *path, int *hashed, uint64_t *digest)
{
    if (!same_key(FileKey{e.dev, e.ino, e.size, e.mtime, e.ctime}, key_of(sb)))
        return false;
    // Within one load the file was checked when it was first acquired.
    if (!e.racy || (t_load.id && e.seen_in == t_load.id))
        return true;
    if (*hashed == 0)
        *hashed = digest_file(path, digest) ? 1 : -1;
    return *hashed > 0 && *digest == e.digest;
}

bool refused_in_load(const struct stat &sb)
{
    const FileKey k = key_of(sb);
    for (const FileKey &r : t_load.refused)
        if (same_key(r, k))
            return true;
    return false;
}

// The file decoded past its bound: told once with what is left out, and remembered for the
// rest of the load.
void refuse(const char *path, const struct stat &sb, const Decoded &got, uint64_t extra)
{
    TQ_LOG_WARNING(
        "sample '%s' refused: its %lld bytes decode to more than %llu samples (%d a byte and %llu "
        "more), more than such a file carries; the regions that play it are left out",
        path, (long long)sb.st_size, (unsigned long long)tq_decoder_sample_bound(got.type, (uint64_t)sb.st_size, extra),
        got.type == TQ_DECODER_TYPE_OGG_VORBIS || got.type == TQ_DECODER_TYPE_OGG_OPUS ||
                got.type == TQ_DECODER_TYPE_MP3
            ? TQ_DECODER_LOSSY_SAMPLES_PER_BYTE
            : TQ_DECODER_LOSSLESS_SAMPLES_PER_BYTE,
        (unsigned long long)extra);
    if (!t_load.id)
        return;
    t_load.any_refused = true;
    try {
        t_load.refused.push_back(key_of(sb));
    } catch (const std::bad_alloc &) {
        // Not remembered: named again, the file is decoded again within its bound.
    }
}

// Spends what a file decoded beyond what its bytes carry from the load's allowance.
void charge_extra(const struct stat &sb, const Decoded &got)
{
    const uint64_t carried = tq_decoder_sample_bound(got.type, (uint64_t)sb.st_size, 0);
    const uint64_t over = got.samples > carried ? got.samples - carried : 0;
    if (!t_load.id)
        return;
    t_load.extra_used += over;
    t_load.extra_left = over < t_load.extra_left ? t_load.extra_left - over : 0;
}

void free_entry(Entry *e)
{
    free_buffer(e->buffer, e->buffer_bytes);
    free(e);
}

// A file not yet held: decoded whole, within what its bytes carry and the extra samples a
// file may have (TQ_DECODER_EXTRA_SAMPLES, or what the instrument being loaded has left of
// its allowance). nullptr when it cannot be.
Entry *decode_entry(const char *path, const struct stat &sb)
{
    Entry *e = (Entry *)calloc(1, sizeof(Entry));
    if (!e)
        return nullptr;
    e->dev = sb.st_dev;
    e->ino = sb.st_ino;
    e->size = sb.st_size;
    e->mtime = sb.st_mtim;
    e->ctime = sb.st_ctim;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    e->racy = racy(sb, now);
    if (e->racy && !digest_file(path, &e->digest)) {
        free(e);
        return nullptr;
    }
    uint64_t extra = TQ_DECODER_EXTRA_SAMPLES;
    if (t_load.id && t_load.extra_left < extra)
        extra = t_load.extra_left;
    Decoded got;
    const DecodeFault fault = decode_into(e, path, (uint64_t)sb.st_size, extra, &got);
    charge_extra(sb, got);
    if (fault == DECODE_OK)
        return e;
    if (fault == DECODE_PAST_BOUND)
        refuse(path, sb, got, extra);
    free_entry(e);
    return nullptr;
}

} // namespace

const tq_sfz_sample *tq_sfz_sample_acquire(const char *path)
{
    if (!path || !*path)
        return nullptr;
    char found[4096];
    struct stat sb;
    if (!regular_file(path, &sb)) {
        if (!resolve_ignoring_case(path, found, sizeof found) || !regular_file(found, &sb))
            return nullptr;
        TQ_LOG_DEBUG("sample '%s' found as '%s'", path, found);
        path = found;
    }
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (t_load.id && refused_in_load(sb))
        return nullptr;
    int hashed = 0;
    uint64_t digest = 0;
    Entry *e = g_cache;
    while (e && !holds(*e, sb, path, &hashed, &digest))
        e = e->next;
    if (!e) {
        if (!(e = decode_entry(path, sb)))
            return nullptr;
        e->next = g_cache;
        g_cache = e;
    }
    e->seen_in = t_load.id;
    e->refs++;
    return &e->sample;
}

void tq_sfz_sample_release(const tq_sfz_sample *sample)
{
    if (!sample || sample->generator)
        return;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (Entry **p = &g_cache; *p; p = &(*p)->next) {
        Entry *e = *p;
        if (&e->sample != sample)
            continue;
        if (--e->refs == 0) {
            *p = e->next;
            free_entry(e);
        }
        return;
    }
}

void tq_sfz_sample_begin_instrument(uint64_t extra_samples)
{
    t_load.refused.clear();
    t_load.any_refused = false;
    t_load.extra_used = 0;
    t_load.id = g_next_load.fetch_add(1, std::memory_order_relaxed);
    t_load.extra_left = extra_samples;
}

int tq_sfz_sample_end_instrument(uint64_t *extra_used)
{
    if (extra_used)
        *extra_used = t_load.extra_used;
    const int rc = t_load.any_refused ? TQ_TIMELINE_ERR_FULL : 0;
    // The list's memory goes with the load.
    std::vector<FileKey>().swap(t_load.refused);
    t_load.id = 0;
    t_load.extra_left = t_load.extra_used = 0;
    t_load.any_refused = false;
    return rc;
}

uint64_t tq_sfz_sample_cache_bytes(void)
{
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    uint64_t n = 0;
    for (Entry *e = g_cache; e; e = e->next)
        n += e->buffer_bytes;
    return n;
}

int tq_sfz_sample_cache_size(void)
{
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    int n = 0;
    for (Entry *e = g_cache; e; e = e->next)
        n++;
    return n;
}

const tq_sfz_sample *tq_sfz_generator_sample(int generator)
{
    static std::mutex m;
    static tq_sfz_sample tables[TQ_SFZ_GEN_COUNT];
    static bool built[TQ_SFZ_GEN_COUNT];
    if (generator <= TQ_SFZ_GEN_NONE || generator >= TQ_SFZ_GEN_COUNT)
        return nullptr;
    std::lock_guard<std::mutex> lock(m);
    tq_sfz_sample *s = &tables[generator];
    if (built[generator])
        return s;
    const bool noise = generator == TQ_SFZ_GEN_NOISE;
    const int64_t n = noise ? 48000 : kCycleFrames;
    size_t bytes;
    float *buf = alloc_planar(1, n, s, &bytes);
    if (!buf)
        return nullptr;
    float *d = buf + TQ_SFZ_SAMPLE_GUARD;
    uint32_t seed = 0x9e3779b9u;
    for (int64_t i = 0; i < n; i++) {
        const double ph = (double)i / (double)n; // 0..1
        double v = 0.0;
        switch (generator) {
        case TQ_SFZ_GEN_SINE: v = sin(6.283185307179586 * ph); break;
        case TQ_SFZ_GEN_SAW: v = ph < 0.5 ? 2.0 * ph : 2.0 * ph - 2.0; break;
        case TQ_SFZ_GEN_SQUARE: v = ph < 0.5 ? 1.0 : -1.0; break;
        case TQ_SFZ_GEN_TRIANGLE: v = ph < 0.25 ? 4.0 * ph : (ph < 0.75 ? 2.0 - 4.0 * ph : 4.0 * ph - 4.0); break;
        case TQ_SFZ_GEN_NOISE:
            seed = seed * 1664525u + 1013904223u;
            v = (double)(seed >> 8) / 8388608.0 - 1.0;
            break;
        default: break;
        }
        d[i] = (float)v;
    }
    // The guards continue the cycle, so interpolation across the wrap stays seamless.
    for (int g = 0; g < TQ_SFZ_SAMPLE_GUARD; g++) {
        d[-1 - g] = d[n - 1 - (g % n)];
        d[n + g] = d[g % n];
    }
    s->sample_rate = noise ? 48000.0 : kCycleFrames * kMiddleC;
    s->has_loop = 1;
    s->loop_start = 0;
    s->loop_end = n - 1;
    s->generator = 1;
    built[generator] = true;
    return s;
}
