/*
 * repeat_host: plays a folder's track (and its theme, when the folder has one) for a number
 * of seconds, as a host on one thread does, and prints a digest of everything the engine
 * said and played: the polled events in their order (every field and the message bytes) and
 * the rendered samples bit for bit. Two processes given the same input must print the same.
 *
 *   repeat_host folder seconds [-v]
 *
 * The folder holds track.json, optionally theme.json, and the files their assets name. With
 * -v every polled event is listed as well.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tembric.h"

/* Output sample rate, interleaved channel count, frames per render block, and the size of every
   path buffer. */
enum { RATE = 48000, CHANNELS = 2, BLOCK = 512, PATH_SIZE = 4096 };

/* Running hash h plus a count of what was hashed: events for one digest, frames for the other. */
typedef struct digest {
    uint64_t h;
    long count;
} digest;

/* Each byte is xored into h and h is then multiplied, so both the values and the order of the
   bytes change the result. */
static void digest_bytes(digest *d, const void *data, size_t size)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < size; ++i) {
        d->h ^= p[i];
        d->h *= 1099511628211ull;
    }
}

/* Writes v low byte first whatever the host's byte order, so the digest of the same values matches
   across machines. */
static void digest_i64(digest *d, int64_t v)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = (unsigned char)((uint64_t)v >> (8 * i));
    digest_bytes(d, b, sizeof b);
}

/* Reads a whole file into a buffer with an added terminator; length is set only on success, and
   NULL comes back on a failed open, seek, allocation or short read. */
static char *read_file(const char *path, long *length)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    char *data = NULL;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* The extra byte holds the terminator, so an empty file still gets a one-byte buffer. */
        data = (char *)malloc((size_t)size + 1);
        if (data && fread(data, 1, (size_t)size, f) != (size_t)size) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    if (data) {
        data[size] = 0;
        *length = size;
    }
    return data;
}

/* Adds folder/name with its assets delivered from the folder; the track's id, or -1. */
static int add_document(tembric_engine *engine, const char *dir, const char *name)
{
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    const int id = tembric_add_track_from_path(engine, path);
    if (id < 0) {
        fprintf(stderr, "repeat_host: %s does not load: %s (%d)\n", path, tembric_string_error(id), id);
        return -1;
    }
    /* Each asset is read from folder/uri and delivered by its id and type; an unreadable file sets
       r to -1, so any missing asset fails the whole document. */
    for (int i = 0; i < tembric_get_num_assets(engine, id); ++i) {
        snprintf(path, sizeof path, "%s/%s", dir, tembric_get_asset_uri(engine, id, i));
        long length = 0;
        char *data = read_file(path, &length);
        const int r = data ? tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, i),
                                                    tembric_get_asset_type(engine, id, i), data, (int)length)
                           : -1;
        free(data);
        if (r < 0) {
            fprintf(stderr, "repeat_host: asset %s not delivered (%d)\n", path, r);
            return -1;
        }
    }
    return id;
}

static void take_events(tembric_engine *engine, digest *d, int verbose)
{
    /* Every event counted by poll_begin is read both as message bytes and as a struct before
       poll_end is called with the same count. */
    const int n = tembric_event_poll_begin(engine);
    for (int i = 0; i < n; ++i) {
        int size = 0;
        const char *bytes = tembric_event_poll(engine, 2, i, &size);
        const tembric_event *e = tembric_event_poll_struct(engine, i);
        if (!e)
            continue;
        /* Each field is hashed as eight bytes; a size of -1 marks an event without bytes, so a
           missing message and an empty one hash differently. */
        const int64_t fields[] = {tembric_evstruct_get_type(e),
                                  tembric_evstruct_get_offset(e),
                                  tembric_evstruct_get_duration(e),
                                  tembric_evstruct_get_lane_index(e),
                                  tembric_evstruct_get_sink_index(e),
                                  tembric_evstruct_get_output_index(e),
                                  tembric_evstruct_get_priority(e),
                                  tembric_evstruct_get_is_theme(e),
                                  bytes ? size : -1};
        for (size_t k = 0; k < sizeof fields / sizeof fields[0]; ++k)
            digest_i64(d, fields[k]);
        if (bytes && size > 0)
            digest_bytes(d, bytes, (size_t)size);
        d->count++;
        if (verbose) {
            printf("%lld lane %d sink %d theme %d %s [", (long long)fields[1], (int)fields[3], (int)fields[4],
                   (int)fields[7], bytes ? bytes : "");
            for (int k = 0; bytes && k < size; ++k)
                printf("%02x", (unsigned char)bytes[k]);
            printf("]\n");
        }
    }
    tembric_event_poll_end(engine, n);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: repeat_host folder seconds [-v]\n");
        return 2;
    }
    const char *dir = argv[1];
    /* Seconds become frames: 2.5 seconds gives 120000 frames. */
    const long total = (long)(atof(argv[2]) * RATE);
    const int verbose = argc > 3 && strcmp(argv[3], "-v") == 0;
    tembric_set_log_level(TEMBRIC_LOG_ERROR);
    tembric_engine *engine = tembric_new();
    if (!engine)
        return 1;
    int status = 1;
    /* Engine-wide parameters (target -1) are found by name and set before any track is added. */
    const int sr = tembric_find_param(engine, -1, "sample_rate");
    const int bs = tembric_find_param(engine, -1, "block_size");
    if (tembric_set_param_float(engine, -1, sr, RATE) < 0 || tembric_set_param_int(engine, -1, bs, BLOCK) < 0)
        goto done;
    const int track = add_document(engine, dir, "track.json");
    if (track < 0 || tembric_set_track(engine, track) < 0)
        goto done;
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/theme.json", dir);
    /* The theme is optional: the file is only opened to see whether it exists, then closed before
       loading. */
    FILE *theme_file = fopen(path, "rb");
    if (theme_file) {
        fclose(theme_file);
        const int theme = add_document(engine, dir, "theme.json");
        if (theme < 0 || tembric_set_theme(engine, theme) < 0)
            goto done;
    }
    tembric_start(engine);

    static float block[BLOCK * CHANNELS];
    /* Both digests start from the same fixed seed, so two runs are comparable field for field. */
    digest events = {14695981039346656037ull, 0}, audio = {14695981039346656037ull, 0};
    float peak = 0.0f;
    for (long done = 0; done < total; done += BLOCK) {
        /* The last block may be short: 120000 frames are 234 full blocks (119808 frames) followed
           by 192. */
        const int frames = total - done < BLOCK ? (int)(total - done) : BLOCK;
        /* The engine is stepped with the time of the frames done so far in microseconds, so 48000
           frames correspond to 1000000. */
        if (tembric_process(engine, (int64_t)((double)done * 1e6 / RATE)) < 0 ||
            tembric_render_interleaved(engine, frames, CHANNELS, block, RATE) < 0) {
            fprintf(stderr, "repeat_host: a step failed at frame %ld\n", done);
            goto done;
        }
        take_events(engine, &events, verbose);
        /* Only the rendered frames are hashed, never the stale tail of a short final block. */
        digest_bytes(&audio, block, (size_t)frames * CHANNELS * sizeof block[0]);
        audio.count += frames;
        for (int i = 0; i < frames * CHANNELS; ++i)
            peak = block[i] > peak ? block[i] : (-block[i] > peak ? -block[i] : peak);
    }
    /* A run that says or plays nothing would repeat itself trivially. */
    if (events.count == 0 || !(peak > 0.01f)) {
        fprintf(stderr, "repeat_host: %ld events, peak %g: nothing to compare\n", events.count, (double)peak);
        goto done;
    }
    /* Two lines, each with a count and a 16-digit hex hash, compared between runs. */
    printf("events %ld %016llx\naudio %ld %016llx\n", events.count, (unsigned long long)events.h, audio.count,
           (unsigned long long)audio.h);
    status = 0;
done:
    tembric_free(engine);
    return status;
}
