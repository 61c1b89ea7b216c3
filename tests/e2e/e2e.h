/*
 * A small C99 harness for the end-to-end tests: a host that sees only tembric.h and the
 * shared library. A run keeps everything the engine said (events with their OSC bytes
 * decoded, warning and error lines) and everything it played (stereo, interleaved), so a
 * test can check events and audio of the same span together.
 */
#ifndef TQ_TESTS_E2E_E2E_H
#define TQ_TESTS_E2E_E2E_H

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tembric.h"

/* ---- checks ---- */

static int e2e_failures;
static const char *e2e_current = "";

#define E2E_CHECK(cond, ...) e2e_check_((cond) != 0, #cond, __FILE__, __LINE__, __VA_ARGS__)

static inline int e2e_check_(int ok, const char *text, const char *file, int line, const char *fmt, ...)
{
    if (ok)
        return 1;
    va_list ap;
    fprintf(stderr, "%s:%d: [%s] check failed: %s\n  ", file, line, e2e_current, text);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    e2e_failures++;
    return 0;
}

/* Runs one test function and reports it; the test's checks count towards the exit code. */
#define E2E_RUN(fn) e2e_run_test_(#fn, fn)

static inline void e2e_run_test_(const char *name, void (*fn)(void))
{
    const int before = e2e_failures;
    e2e_current = name;
    fprintf(stderr, "[ RUN  ] %s\n", name);
    fn();
    fprintf(stderr, "[ %s ] %s\n", e2e_failures == before ? " OK " : "FAIL", name);
}

static inline int e2e_exit_code(void)
{
    fprintf(stderr, e2e_failures ? "%d check(s) failed\n" : "all checks passed\n", e2e_failures);
    return e2e_failures ? 1 : 0;
}

/* ---- log lines ---- */

enum { E2E_LOG_SIZE = 1 << 16 };
static char e2e_log_text[E2E_LOG_SIZE];
static int e2e_log_used;

static inline int e2e_log_callback_(const char *line, int length)
{
    if (length > 0 && e2e_log_used + length + 1 < E2E_LOG_SIZE) {
        memcpy(e2e_log_text + e2e_log_used, line, (size_t)length);
        e2e_log_used += length;
        e2e_log_text[e2e_log_used++] = '\n';
        e2e_log_text[e2e_log_used] = 0;
    }
    return 0;
}

/* Captures lines at level and above from now on, forgetting earlier ones. */
static inline void e2e_log_capture(int level)
{
    e2e_log_used = 0;
    e2e_log_text[0] = 0;
    tembric_set_log_callback(e2e_log_callback_);
    tembric_set_log_level(level);
}

static inline int e2e_log_contains(const char *text)
{
    return strstr(e2e_log_text, text) != NULL;
}

/* ---- events ---- */

enum { E2E_MAX_VALUES = 8 };

typedef struct e2e_event {
    char address[64];
    char typetag[E2E_MAX_VALUES + 1]; /* the letters, without the ',' */
    tembric_osc_value values[E2E_MAX_VALUES];
    char strings[E2E_MAX_VALUES][64]; /* copies of 's' values */
    int num_values;
    uint32_t type;
    int64_t offset;   /* engine microseconds */
    int64_t duration; /* microbeats */
    int lane_index;
    int sink_index;
    int is_theme;
    int64_t polled_at; /* frames rendered when the host polled it */
} e2e_event;

/* ---- a run: one engine played block by block ---- */

typedef struct e2e_run {
    tembric_engine *engine;
    int rate;
    int block;
    int64_t frames;   /* rendered so far */
    float *audio;     /* frames x 2, interleaved */
    int64_t capacity; /* frames the audio buffer holds */
    e2e_event *events;
    int num_events;
    int events_capacity;
    int last_process; /* result of the last tembric_process */
    int last_render;  /* result of the last render call */
} e2e_run;

static inline int e2e_set_engine_param_(tembric_engine *engine, const char *name, double value)
{
    const int i = tembric_find_param(engine, -1, name);
    if (i < 0)
        return i;
    return tembric_get_param_type(engine, -1, i) == TEMBRIC_PARAM_TYPE_FLOAT
               ? tembric_set_param_float(engine, -1, i, value)
               : tembric_set_param_int(engine, -1, i, (int64_t)value);
}

/* An engine at rate and block size; NULL (and a failed check) when it cannot be made. */
static inline int e2e_open(e2e_run *run, int rate, int block)
{
    memset(run, 0, sizeof *run);
    run->engine = tembric_new();
    run->rate = rate;
    run->block = block;
    if (!E2E_CHECK(run->engine != NULL, "tembric_new failed"))
        return -1;
    const int a = e2e_set_engine_param_(run->engine, "sample_rate", rate);
    const int b = e2e_set_engine_param_(run->engine, "block_size", block);
    return E2E_CHECK(a >= 0 && b >= 0, "engine parameters refused: %d %d", a, b) ? 0 : -1;
}

static inline void e2e_close(e2e_run *run)
{
    tembric_free(run->engine);
    free(run->audio);
    free(run->events);
    memset(run, 0, sizeof *run);
}

/* Adds a document; its id, or a failed check and a negative status. */
static inline int e2e_add(e2e_run *run, const char *json)
{
    const int id = tembric_add_track_from_string(run->engine, json);
    E2E_CHECK(id >= 0, "document refused: %s (%d)", tembric_string_error(id), id);
    return id;
}

/* Delivers the same SFZ text for every asset of track id (generator instruments). */
static inline int e2e_deliver_all(e2e_run *run, int id, const char *sfz)
{
    const int n = tembric_get_num_assets(run->engine, id);
    for (int i = 0; i < n; ++i) {
        const int r = tembric_set_asset_data(run->engine, id, tembric_get_asset_id(run->engine, id, i),
                                             tembric_get_asset_type(run->engine, id, i), sfz, (int)strlen(sfz));
        if (!E2E_CHECK(r >= 0, "asset %s refused: %d", tembric_get_asset_id(run->engine, id, i), r))
            return r;
    }
    return 0;
}

static inline void e2e_keep_event_(e2e_run *run, const tembric_event *record, const char *bytes, int size)
{
    if (run->num_events == run->events_capacity) {
        const int cap = run->events_capacity ? run->events_capacity * 2 : 256;
        e2e_event *grown = (e2e_event *)realloc(run->events, (size_t)cap * sizeof *grown);
        if (!grown)
            abort();
        run->events = grown;
        run->events_capacity = cap;
    }
    e2e_event *e = &run->events[run->num_events++];
    memset(e, 0, sizeof *e);
    e->type = tembric_evstruct_get_type(record);
    e->offset = tembric_evstruct_get_offset(record);
    e->duration = tembric_evstruct_get_duration(record);
    e->lane_index = tembric_evstruct_get_lane_index(record);
    e->sink_index = tembric_evstruct_get_sink_index(record);
    e->is_theme = tembric_evstruct_get_is_theme(record);
    e->polled_at = run->frames;
    if (!bytes)
        return;
    const char *address = NULL, *letters = NULL;
    int address_len = 0, count = 0, num_values = 0;
    tembric_osc_value values[E2E_MAX_VALUES];
    if (tembric_osc_message_decode((const uint8_t *)bytes, size, &address, &address_len, &letters, &count,
                                   E2E_MAX_VALUES, values, &num_values) < 0 ||
        !address)
        return;
    snprintf(e->address, sizeof e->address, "%.*s", address_len, address);
    snprintf(e->typetag, sizeof e->typetag, "%.*s", count < E2E_MAX_VALUES ? count : E2E_MAX_VALUES,
             letters ? letters : "");
    e->num_values = num_values < E2E_MAX_VALUES ? num_values : E2E_MAX_VALUES;
    for (int i = 0; i < e->num_values; ++i) {
        e->values[i] = values[i];
        if ((e->typetag[i] == 's' || e->typetag[i] == 'S') && values[i].s.data) {
            const int len = values[i].s.len < 63 ? values[i].s.len : 63;
            memcpy(e->strings[i], values[i].s.data, (size_t)len);
            e->strings[i][len] = 0;
        }
    }
}

/* Polls everything readable and keeps it. */
static inline void e2e_poll(e2e_run *run)
{
    const int n = tembric_event_poll_begin(run->engine);
    for (int i = 0; i < n; ++i) {
        int size = 0;
        const char *bytes = tembric_event_poll(run->engine, 2, i, &size);
        e2e_keep_event_(run, tembric_event_poll_struct(run->engine, i), bytes, size);
    }
    tembric_event_poll_end(run->engine, n);
}

/* The engine time (microseconds) of a frame count at the run's rate. */
static inline int64_t e2e_frames_to_us(const e2e_run *run, int64_t frames)
{
    return (int64_t)((double)frames * 1e6 / run->rate);
}

/* Microseconds as frames at the run's rate, truncated as the renderer places events. */
static inline int64_t e2e_frames(const e2e_run *run, int64_t us)
{
    return us * run->rate / 1000000;
}

/* The engine's lookahead parameter, microseconds. */
static inline int64_t e2e_lookahead(const e2e_run *run)
{
    int64_t v = 0;
    tembric_get_param_int(run->engine, -1, tembric_find_param(run->engine, -1, "lookahead"), &v);
    return v;
}

/* The output frame at which an event of engine time t sounds: the lookahead less one block after t. */
static inline int64_t e2e_sound_frame(const e2e_run *run, int64_t lookahead, int64_t t)
{
    return e2e_frames(run, lookahead) + e2e_frames(run, t) - run->block;
}

/* One host cycle: process up to the time of the frames rendered so far, render a block, poll. */
static inline void e2e_step(e2e_run *run)
{
    if (run->frames + run->block > run->capacity) {
        const int64_t cap = run->capacity ? run->capacity * 2 : (int64_t)run->rate * 4;
        float *grown = (float *)realloc(run->audio, (size_t)cap * 2 * sizeof *grown);
        if (!grown)
            abort();
        run->audio = grown;
        run->capacity = cap;
    }
    run->last_process = tembric_process(run->engine, e2e_frames_to_us(run, run->frames));
    float *out = run->audio + run->frames * 2;
    run->last_render = tembric_render_interleaved(run->engine, run->block, 2, out, run->rate);
    run->frames += run->block;
    e2e_poll(run);
}

/* Steps until at least frames are rendered. */
static inline void e2e_play_frames(e2e_run *run, int64_t frames)
{
    const int64_t until = run->frames + frames;
    while (run->frames < until)
        e2e_step(run);
}

static inline void e2e_play_seconds(e2e_run *run, double seconds)
{
    e2e_play_frames(run, (int64_t)(seconds * run->rate + 0.5));
}

/* ---- audio measures over rendered frames [from, to) ---- */

static inline void e2e_clamp_span_(const e2e_run *run, int64_t *from, int64_t *to)
{
    if (*from < 0)
        *from = 0;
    if (*to > run->frames)
        *to = run->frames;
}

static inline double e2e_peak(const e2e_run *run, int64_t from, int64_t to)
{
    double peak = 0.0;
    e2e_clamp_span_(run, &from, &to);
    for (int64_t i = from * 2; i < to * 2; ++i)
        if (fabs(run->audio[i]) > peak)
            peak = fabs(run->audio[i]);
    return peak;
}

static inline double e2e_rms(const e2e_run *run, int64_t from, int64_t to)
{
    double sum = 0.0;
    e2e_clamp_span_(run, &from, &to);
    if (to <= from)
        return 0.0;
    for (int64_t i = from * 2; i < to * 2; ++i)
        sum += (double)run->audio[i] * run->audio[i];
    return sqrt(sum / (double)((to - from) * 2));
}

/* The first frame at or after from whose magnitude passes threshold; -1 if none. */
static inline int64_t e2e_onset(const e2e_run *run, int64_t from, double threshold)
{
    if (from < 0)
        from = 0;
    for (int64_t f = from; f < run->frames; ++f)
        if (fabs(run->audio[f * 2]) > threshold || fabs(run->audio[f * 2 + 1]) > threshold)
            return f;
    return -1;
}

/* ---- finding events ---- */

/* Index of the n-th (0-based) kept event with this address at or after index start; -1 if none. */
static inline int e2e_find(const e2e_run *run, const char *address, int start, int n)
{
    for (int i = start < 0 ? 0 : start; i < run->num_events; ++i)
        if (strcmp(run->events[i].address, address) == 0 && n-- == 0)
            return i;
    return -1;
}

static inline int e2e_count(const e2e_run *run, const char *address)
{
    int n = 0;
    for (int i = 0; i < run->num_events; ++i)
        n += strcmp(run->events[i].address, address) == 0;
    return n;
}

#endif
