/*
 * tembric_demo: plays a track and a theme through the engine and writes the music to a WAV
 * file, the way a game drives the library: load the documents, deliver their instruments,
 * make one the track and one the theme, then call tembric_process and
 * tembric_render_interleaved once per audio block and poll what the engine says.
 *
 *   tembric_demo [-s seconds] [-o out.wav] [-d folder] [-q]
 *
 * The folder holds track.json, theme.json and the SFZ instruments they name (generator
 * instruments: no sample files). It prints the events it polled by address, the peak and RMS
 * levels and how much faster than real time it rendered.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sndfile.h>

#include "tembric.h"

#ifndef TEMBRIC_DEMO_DIR
/* Serves as both the -d default and the folder shown in the usage text; a build can predefine it
   to point elsewhere. */
#define TEMBRIC_DEMO_DIR "examples/demo"
#endif

/* RATE is also set as the engine's sample_rate and BLOCK as its block_size in main, so the engine,
   the render calls and the WAV header all use the same values. */
enum { RATE = 48000, CHANNELS = 2, BLOCK = 512, MAX_ADDRESSES = 64, PATH_SIZE = 4096 };

struct options {
    double seconds;
    const char *out;
    const char *dir;
    int quiet;
};

/* One distinct address and how many polled events carried it; the address holds at most 63
   characters plus its NUL. */
struct address_count {
    char address[64];
    long count;
};

/* rows[0..used) hold distinct addresses in first-seen order until report sorts them; other counts
   events that found no row because the table was full or the address was empty or too long. */
struct tally {
    struct address_count rows[MAX_ADDRESSES];
    int used;
    long other;
};

static void usage(FILE *f)
{
    fprintf(f,
            "usage: tembric_demo [-s seconds] [-o out.wav] [-d folder] [-q]\n"
            "  -s  seconds of music to render (default 20, at most 3600)\n"
            "  -o  WAV file to write (default demo.wav)\n"
            "  -d  folder with track.json, theme.json and their instruments (default %s)\n"
            "  -q  no progress line\n",
            TEMBRIC_DEMO_DIR);
}

/* Fills o with defaults, then overrides them from argv; returns 0, or -1 after a message. -h exits
   the process with status 0 at once, and a later option overrides an earlier one. */
static int parse_options(int argc, char **argv, struct options *o)
{
    o->seconds = 20.0;
    o->out = "demo.wav";
    o->dir = TEMBRIC_DEMO_DIR;
    o->quiet = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "-q") == 0) {
            o->quiet = 1;
        } else if ((strcmp(a, "-s") == 0 || strcmp(a, "-o") == 0 || strcmp(a, "-d") == 0) && i + 1 < argc) {
            const char *v = argv[++i];
            /* Here a is exactly "-s", "-o" or "-d", so its second character picks the option. */
            if (a[1] == 's') {
                char *end = NULL;
                errno = 0;
                o->seconds = strtod(v, &end);
                /* Rejects a range error, text with no digits, trailing text such as "5s", and
                   values outside (0, 3600]; the !(x > 0.0) form also rejects NaN. */
                if (errno || end == v || *end || !(o->seconds > 0.0) || o->seconds > 3600.0) {
                    fprintf(stderr, "tembric_demo: -s wants a number of seconds above 0 and at most 3600, not '%s'\n",
                            v);
                    return -1;
                }
            } else if (a[1] == 'o') {
                /* Keeps the argv pointer itself; argv outlives every use. */
                o->out = v;
            } else {
                o->dir = v;
            }
        } else {
            fprintf(stderr, "tembric_demo: unknown or incomplete argument '%s'\n", a);
            usage(stderr);
            return -1;
        }
    }
    return 0;
}

/* The whole file, NUL-terminated; NULL with a message when it cannot be read. */
static char *read_file(const char *path, long *length)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "tembric_demo: cannot open %s: %s\n", path, strerror(errno));
        return NULL;
    }
    char *data = NULL;
    long size = -1;
    /* The size comes from seeking to the end; if any of the three steps fails, data stays NULL and
       the single read error below is printed. */
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* One extra byte holds the terminator written below; an empty file gives a one-byte buffer
           with just the NUL and a length of 0. */
        data = malloc((size_t)size + 1);
        if (data && fread(data, 1, (size_t)size, f) != (size_t)size) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    if (!data) {
        fprintf(stderr, "tembric_demo: cannot read %s\n", path);
        return NULL;
    }
    data[size] = 0;
    *length = size;
    return data;
}

/* Loads dir/name into the engine; returns its id, or the negative error code after a message. A
   path longer than PATH_SIZE is cut short by snprintf. */
static int add_document(tembric_engine *engine, const char *dir, const char *name)
{
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    const int id = tembric_add_track_from_path(engine, path);
    if (id < 0)
        fprintf(stderr, "tembric_demo: %s does not load: %s (%d)\n", path, tembric_string_error(id), id);
    return id;
}

/* Delivers every asset of the track from the file its uri names in dir. */
static int deliver_assets(tembric_engine *engine, int id, const char *dir)
{
    /* A negative count skips the loop, and the function returns 0. */
    const int n = tembric_get_num_assets(engine, id);
    for (int i = 0; i < n; ++i) {
        char path[PATH_SIZE];
        snprintf(path, sizeof path, "%s/%s", dir, tembric_get_asset_uri(engine, id, i));
        long length = 0;
        /* Stops at the first file that cannot be read; assets delivered before it stay delivered. */
        char *data = read_file(path, &length);
        if (!data)
            return -1;
        /* The length is narrowed to int, and the buffer is freed right after the call whatever its
           result. */
        const int r = tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, i),
                                             tembric_get_asset_type(engine, id, i), data, (int)length);
        free(data);
        if (r < 0) {
            fprintf(stderr, "tembric_demo: asset %s was refused: %s (%d)\n", path, tembric_string_error(r), r);
            return -1;
        }
    }
    return 0;
}

static void count_address(struct tally *t, const char *bytes, int size)
{
    /* An OSC message begins with its address, NUL-terminated. */
    const size_t len = bytes ? strnlen(bytes, (size_t)size) : 0;
    /* strnlen is bounded by size, so an address with no NUL within size bytes takes size as its
       length. */
    for (int i = 0; i < t->used; ++i) {
        /* Lengths are compared first so that "/a" does not match a stored "/ab" through the
           strncmp prefix. */
        if (strlen(t->rows[i].address) == len && strncmp(t->rows[i].address, bytes, len) == 0) {
            t->rows[i].count++;
            return;
        }
    }
    /* Checked only after the search, so a full table still counts addresses that already have
       rows. */
    if (t->used == MAX_ADDRESSES || len == 0 || len >= sizeof t->rows[0].address) {
        t->other++;
        return;
    }
    memcpy(t->rows[t->used].address, bytes, len);
    t->rows[t->used].address[len] = 0;
    t->rows[t->used++].count = 1;
}

/* begin reports how many events can be read, and end is given that same count. */
static void poll_events(tembric_engine *engine, struct tally *t)
{
    const int n = tembric_event_poll_begin(engine);
    for (int i = 0; i < n; ++i) {
        int size = 0;
        /* An entry that comes back NULL is skipped and counted nowhere. */
        const char *bytes = tembric_event_poll(engine, 2, i, &size);
        if (bytes)
            count_address(t, bytes, size);
    }
    tembric_event_poll_end(engine, n);
}

/* The monotonic clock keeps the wall time free of system clock changes. */
static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* For example, done 5 and total 20 give 5/20*30+0.5 = 8.0, so 8 of 30 cells are '#'; the leading
   \r redraws over the same line. */
static void progress(double done, double total)
{
    const int width = 30;
    const int filled = (int)(done / total * width + 0.5);
    fprintf(stderr, "\r  rendering %6.1f / %.1f s [", done, total);
    for (int i = 0; i < width; ++i)
        fputc(i < filled ? '#' : '.', stderr);
    fputc(']', stderr);
    fflush(stderr);
}

/* Reversed comparison, so qsort puts the largest count first; ties keep no set order. */
static int compare_counts(const void *a, const void *b)
{
    const long x = ((const struct address_count *)a)->count, y = ((const struct address_count *)b)->count;
    return x < y ? 1 : (x > y ? -1 : 0);
}

static double to_db(double v)
{
    /* Silence gives -inf dBFS rather than calling log10(0). */
    return v > 0.0 ? 20.0 * log10(v) : -INFINITY;
}

/* Looks up an engine-wide parameter (owner -1) by name, then uses the float setter when its type
   is 2 and otherwise passes value truncated to int64. Returns the error of whichever step failed. */
static int set_engine_param(tembric_engine *engine, const char *name, double value)
{
    const int i = tembric_find_param(engine, -1, name);
    const int r =
        i < 0 ? i
              : (tembric_get_param_type(engine, -1, i) == 2 ? tembric_set_param_float(engine, -1, i, value)
                                                            : tembric_set_param_int(engine, -1, i, (int64_t)value));
    if (r < 0)
        fprintf(stderr, "tembric_demo: cannot set %s: %s (%d)\n", name, tembric_string_error(r), r);
    return r;
}

/* Renders o->seconds of music into the open file; 0, or -1 after a message. */
static int play(tembric_engine *engine, const struct options *o, SNDFILE *file, struct tally *t, double *peak,
                double *sum_squares, long *frames_done)
{
    /* Static, so the 4096-byte block is not on the stack. */
    static float block[BLOCK * CHANNELS];
    /* Rounded to the nearest frame; 20 s gives 960000 frames. */
    const long total = (long)(o->seconds * RATE + 0.5);
    const int show = !o->quiet && isatty(STDERR_FILENO);
    long next_report = 0;
    while (*frames_done < total) {
        /* Full blocks except maybe the last: 1000 frames render as 512 then 488, while 960000
           frames make exactly 1875 full blocks. */
        const int frames = total - *frames_done < BLOCK ? (int)(total - *frames_done) : BLOCK;
        /* Microseconds at the block's start, truncated: after one block, 512*1e6/48000 gives
           10666. */
        const int64_t time = (int64_t)((double)*frames_done * 1e6 / RATE);
        /* process runs before each render, and the events are polled after it. */
        const int p = tembric_process(engine, time);
        if (p < 0) {
            fprintf(stderr, "tembric_demo: process step failed: %s (%d)\n", tembric_string_error(p), p);
            return -1;
        }
        const int r = tembric_render_interleaved(engine, frames, CHANNELS, block, RATE);
        if (r < 0) {
            fprintf(stderr, "tembric_demo: render failed: %s (%d)\n", tembric_string_error(r), r);
            return -1;
        }
        poll_events(engine, t);
        /* Covers every sample of both channels, matching the frames*CHANNELS divisor in report. */
        for (int i = 0; i < frames * CHANNELS; ++i) {
            const double v = block[i];
            *sum_squares += v * v;
            if (fabs(v) > *peak)
                *peak = fabs(v);
        }
        /* sf_writef_float counts frames, not samples. */
        if (sf_writef_float(file, block, frames) != frames) {
            fprintf(stderr, "tembric_demo: cannot write %s: %s\n", o->out, sf_strerror(file));
            return -1;
        }
        *frames_done += frames;
        /* Redraws once per quarter second of audio (12000 frames), not per block. */
        if (show && *frames_done >= next_report) {
            progress((double)*frames_done / RATE, o->seconds);
            next_report += RATE / 4;
        }
    }
    if (show) {
        /* Draws a full bar at the end, since the last redraw may lag by up to a quarter second. */
        progress(o->seconds, o->seconds);
        fputc('\n', stderr);
    }
    return 0;
}

/* Sorts the tally in place, so its rows lose their first-seen order. */
static void report(const struct options *o, struct tally *t, double peak, double sum_squares, long frames, double wall)
{
    qsort(t->rows, (size_t)t->used, sizeof t->rows[0], compare_counts);
    printf("wrote %s: %.1f s, %d Hz, %d channels\n", o->out, (double)frames / RATE, RATE, CHANNELS);
    printf("events polled by address:\n");
    for (int i = 0; i < t->used; ++i)
        printf("  %-22s %ld\n", t->rows[i].address, t->rows[i].count);
    if (t->other)
        printf("  %-22s %ld\n", "(others)", t->other);
    /* With no frames the RMS is 0, which prints as -inf. */
    const double rms = frames > 0 ? sqrt(sum_squares / ((double)frames * CHANNELS)) : 0.0;
    printf("peak %.1f dBFS, RMS %.1f dBFS\n", to_db(peak), to_db(rms));
    /* Seconds of audio rendered per second of wall time. */
    printf("rendered in %.2f s: %.1f times real time\n", wall, wall > 0.0 ? (double)frames / RATE / wall : 0.0);
}

/* Exits with 2 for bad arguments, 1 for any later failure and 0 on success. */
int main(int argc, char **argv)
{
    struct options o;
    if (parse_options(argc, argv, &o) < 0)
        return 2;
    tembric_set_log_level(TEMBRIC_LOG_WARNING);
    tembric_engine *engine = tembric_new();
    if (!engine) {
        fprintf(stderr, "tembric_demo: cannot create the engine\n");
        return 1;
    }
    /* status stays 1 unless the end is reached; every failure jumps to done, which closes the file
       if it is open and frees the engine. */
    int status = 1;
    SNDFILE *file = NULL;
    if (set_engine_param(engine, "sample_rate", RATE) < 0 || set_engine_param(engine, "block_size", BLOCK) < 0)
        goto done;
    const int track = add_document(engine, o.dir, "track.json");
    /* The theme is only loaded when the track loaded, so theme < 0 covers both failures. */
    const int theme = track < 0 ? -1 : add_document(engine, o.dir, "theme.json");
    /* Assets are delivered once both documents have loaded and before the documents get their
       roles. */
    if (theme < 0 || deliver_assets(engine, track, o.dir) < 0 || deliver_assets(engine, theme, o.dir) < 0)
        goto done;
    if (tembric_set_track(engine, track) < 0 || tembric_set_theme(engine, theme) < 0) {
        fprintf(stderr, "tembric_demo: cannot give the documents their roles\n");
        goto done;
    }
    tembric_start(engine);

    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = RATE;
    info.channels = CHANNELS;
    /* libsndfile converts the float blocks to 16-bit samples as it writes them. */
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file = sf_open(o.out, SFM_WRITE, &info);
    if (!file) {
        fprintf(stderr, "tembric_demo: cannot write %s: %s\n", o.out, sf_strerror(NULL));
        goto done;
    }
    /* Static, so used, other and every count start at zero. */
    static struct tally t;
    double peak = 0.0, sum_squares = 0.0;
    long frames = 0;
    /* The wall time covers only the render loop, not loading. */
    const double start = now_seconds();
    if (play(engine, &o, file, &t, &peak, &sum_squares, &frames) < 0)
        goto done;
    report(&o, &t, peak, sum_squares, frames, now_seconds() - start);
    status = 0;
done:
    if (file)
        sf_close(file);
    tembric_free(engine);
    return status;
}
