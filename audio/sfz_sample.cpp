// The sample store: a process-wide list of decoded files, counted by their users.
#include "audio/sfz_sample.h"

#include <dirent.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/decoder.h"
#include "audio/sfz_parser.h"
#include "foundation/log.h"

namespace {

struct Entry {
    tq_sfz_sample sample; // first, so a sample pointer is its entry
    Entry *next;
    char *path;
    float *buffer;
    size_t buffer_bytes;
    int refs;
};

std::mutex g_cache_mutex;
Entry *g_cache = nullptr;

constexpr int kCycleFrames = 512;
constexpr double kMiddleC = 261.6255653005986;

bool regular_file(const char *path)
{
    // A FIFO or device named by instrument text must not block or stream forever.
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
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

// Opens path for one front-to-back read, trusting the header's frame count; a file whose
// header gives none (or one past the bound) is opened again and counted.
tq_decoder *open_sized(const char *path, uint64_t *frames)
{
    tq_decoder *d = tq_decoder_open_file_once(path);
    if (!d)
        return nullptr;
    const uint64_t ch = tq_decoder_get_channels(d) > 1 ? 2 : 1;
    *frames = tq_decoder_get_frame_count(d);
    if (*frames > 0 && *frames * ch <= (uint64_t)TQ_SFZ_SAMPLE_MAX_SAMPLES)
        return d;
    tq_decoder_close(d);
    d = tq_decoder_open_file(path);
    *frames = d ? tq_decoder_get_frame_count(d) : 0;
    return d;
}

bool decode_into(Entry *e, const char *path)
{
    uint64_t frames = 0;
    tq_decoder *d = open_sized(path, &frames);
    if (!d)
        return false;
    const uint32_t file_ch = tq_decoder_get_channels(d);
    const uint32_t ch = file_ch > 1 ? 2 : 1;
    if (frames == 0 || frames * ch > (uint64_t)TQ_SFZ_SAMPLE_MAX_SAMPLES) {
        tq_decoder_close(d);
        return false;
    }
    e->buffer = alloc_planar(ch, (int64_t)frames, &e->sample, &e->buffer_bytes);
    if (!e->buffer) {
        tq_decoder_close(d);
        return false;
    }
    float *l = (float *)e->sample.data[0];
    float *r = (float *)e->sample.data[1];
    const uint64_t got = decode_frames(d, file_ch, l, r, frames);
    if (got == 0) {
        tq_decoder_close(d);
        return false;
    }
    // A header that claimed more frames than the data holds: the sample ends where the data
    // does, with its guard after it.
    if (got < frames) {
        e->sample.frames = (int64_t)got;
        for (uint32_t c = 0; c < ch; c++)
            memset((float *)e->sample.data[c] + got, 0, sizeof(float) * (size_t)(frames - got + TQ_SFZ_SAMPLE_GUARD));
    }
    e->sample.sample_rate = tq_decoder_get_sample_rate(d);
    uint64_t ls, le;
    if (tq_decoder_get_loop(d, &ls, &le) && le < got) {
        e->sample.has_loop = 1;
        e->sample.loop_start = (int64_t)ls;
        e->sample.loop_end = (int64_t)le;
    }
    tq_decoder_close(d);
    return true;
}

} // namespace

const tq_sfz_sample *tq_sfz_sample_acquire(const char *path)
{
    if (!path || !*path)
        return nullptr;
    char found[4096];
    if (!regular_file(path)) {
        if (!resolve_ignoring_case(path, found, sizeof found))
            return nullptr;
        TQ_LOG_DEBUG("sample '%s' found as '%s'", path, found);
        path = found;
    }
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (Entry *e = g_cache; e; e = e->next) {
        if (strcmp(e->path, path) == 0) {
            e->refs++;
            return &e->sample;
        }
    }
    Entry *e = (Entry *)calloc(1, sizeof(Entry));
    if (!e)
        return nullptr;
    e->path = strdup(path);
    if (!e->path || !decode_into(e, path)) {
        free_buffer(e->buffer, e->buffer_bytes);
        free(e->path);
        free(e);
        return nullptr;
    }
    e->refs = 1;
    e->next = g_cache;
    g_cache = e;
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
            free_buffer(e->buffer, e->buffer_bytes);
            free(e->path);
            free(e);
        }
        return;
    }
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
