/*
 * Playback as a host hears and sees it, through tembric.h only: where notes sound against
 * the lookahead, a theme that keeps to the track's beats across a tempo change, a loop
 * jump, a skip to a part, and a pause. Every test checks the events the host polled and
 * the audio it rendered over the same span.
 *
 * The instrument is a square wave with no attack, so a note's first frame is already at
 * full level and onsets are exact to the frame.
 */
#include "e2e.h"

static const char kSquare[] = "<region> sample=*square ampeg_attack=0";

/* ---- documents ---- */

typedef struct note {
    int64_t offset;   /* microbeats */
    int64_t duration; /* microbeats */
    int pitch;
} note;

typedef struct text {
    char *s;
    size_t len, cap;
} text;

static void put(text *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        abort();
    if (t->len + (size_t)n + 1 > t->cap) {
        const size_t cap = (t->len + (size_t)n + 1) * 2;
        char *grown = (char *)realloc(t->s, cap);
        if (!grown)
            abort();
        t->s = grown;
        t->cap = cap;
    }
    va_start(ap, fmt);
    vsnprintf(t->s + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    t->len += (size_t)n;
}

/*
 * A track of one performer playing notes (velocity 127) through a note block on channel
 * c0, whose sampler plays asset "kit". tempi and markers are JSON arrays. The caller frees
 * the text.
 */
static char *track_doc(const char *tempi, const note *notes, int n, int64_t duration, const char *markers)
{
    text t = {NULL, 0, 0};
    put(&t,
        "{\"name\": \"e2e\", \"tempi\": %s,"
        " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
        " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": %lld, \"items\": [",
        tempi, (long long)duration);
    for (int i = 0; i < n; ++i)
        put(&t, "%s{\"type\": \"midi_note\", \"offset\": %lld, \"duration\": %lld, \"pitch\": %d, \"velocity\": 127}",
            i ? ", " : "", (long long)notes[i].offset, (long long)notes[i].duration, notes[i].pitch);
    put(&t,
        "]}], \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
        " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
        " \"markers\": %s,"
        " \"audio\": {\"channels\": [{\"id\": \"c0\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}]}}",
        markers);
    return t.s;
}

/* Adds the document, delivers the square wave and gives it the role; its id or -1. */
static int load(e2e_run *run, char *doc, int as_theme)
{
    const int id = e2e_add(run, doc);
    free(doc);
    if (id < 0 || e2e_deliver_all(run, id, kSquare) < 0)
        return -1;
    const int r = as_theme ? tembric_set_theme(run->engine, id) : tembric_set_track(run->engine, id);
    return E2E_CHECK(r == 0, "role refused: %d", r) ? id : -1;
}

/*
 * An engine at rate and block whose current track is the document, with error lines captured
 * from here on; the track's id, or -1 with the run closed.
 */
static int open_with_track(e2e_run *run, int rate, int block, char *doc)
{
    if (e2e_open(run, rate, block) < 0) {
        free(doc);
        e2e_close(run);
        return -1;
    }
    e2e_log_capture(TEMBRIC_LOG_ERROR);
    const int id = load(run, doc, 0);
    if (id < 0)
        e2e_close(run);
    return id;
}

/* ---- parameters ---- */

static int set_int(tembric_engine *engine, int id, const char *name, int64_t value)
{
    const int i = tembric_find_param(engine, id, name);
    return i < 0 ? i : tembric_set_param_int(engine, id, i, value);
}

static int64_t get_int(tembric_engine *engine, int id, const char *name)
{
    int64_t v = INT64_MIN;
    const int i = tembric_find_param(engine, id, name);
    if (i < 0 || tembric_get_param_int(engine, id, i, &v) < 0)
        return INT64_MIN;
    return v;
}

/* ---- audio ---- */

enum { MAX_BURSTS = 32 };

/*
 * The sounding stretches of [from, run->frames): a stretch starts at a frame above
 * threshold and ends after gap frames at or below it. Their count (at most max).
 */
static int bursts(const e2e_run *run, int64_t from, int64_t gap, int64_t *starts, int64_t *ends, int max)
{
    const double threshold = 0.01;
    int n = 0;
    int64_t last_loud = -1;
    for (int64_t f = from < 0 ? 0 : from; f < run->frames; ++f) {
        const int loud = fabs(run->audio[f * 2]) > threshold || fabs(run->audio[f * 2 + 1]) > threshold;
        if (!loud)
            continue;
        if (last_loud < 0 || f - last_loud > gap) {
            if (n > 0)
                ends[n - 1] = last_loud + 1;
            if (n == max)
                return n;
            starts[n++] = f;
        }
        last_loud = f;
    }
    if (n > 0)
        ends[n - 1] = last_loud + 1;
    return n;
}

/* The largest difference between two stretches of rendered audio of length frames. */
static double difference(const e2e_run *a, int64_t from_a, const e2e_run *b, int64_t from_b, int64_t frames)
{
    double d = 0.0;
    for (int64_t i = 0; i < frames * 2; ++i) {
        const double x = fabs((double)a->audio[from_a * 2 + i] - b->audio[from_b * 2 + i]);
        if (x > d)
            d = x;
    }
    return d;
}

/* ---- events ---- */

/* Index of the n-th "/noteon" of the track (is_theme 0) or the theme; -1 when none. */
static int nth_note_on(const e2e_run *run, int is_theme, int n)
{
    for (int i = 0; i < run->num_events; ++i)
        if (run->events[i].is_theme == is_theme && strcmp(run->events[i].address, "/noteon") == 0 && n-- == 0)
            return i;
    return -1;
}

static int count_note_ons(const e2e_run *run, int is_theme)
{
    int n = 0;
    while (nth_note_on(run, is_theme, n) >= 0)
        ++n;
    return n;
}

/* The beat a sink stamped on an event: the first of its "hii" values. */
static int64_t beat_of(const e2e_event *e)
{
    return e->typetag[0] == 'h' ? e->values[0].h : INT64_MIN;
}

/* The pitch of a note event ("hiiff": offset, sink, lane, pitch, velocity). */
static int pitch_of(const e2e_event *e)
{
    return strcmp(e->typetag, "hiiff") == 0 ? (int)e->values[3].f : -1;
}

/* No error was logged since the capture began. */
static int quiet_log(void)
{
    return !e2e_log_contains("\n");
}

/* ---- 1: notes sound where the lookahead puts them ---- */

/*
 * An event at engine time t is placed lookahead less one block after t. Across rates, block
 * sizes and lookaheads each note's first loud frame is that frame exactly, and the host
 * sees the note as "/noteon" at t from sink 0, with its pitch and full velocity.
 */
static void notes_sound_at_the_lookahead(void)
{
    static const struct {
        int rate, block;
        int64_t lookahead;
    } cases[] = {{48000, 512, 100000}, {44100, 2048, 100000}, {96000, 256, 20000}};
    static const note notes[] = {{0, 100000, 60}, {250000, 50000, 64}, {600123, 100000, 67}, {937500, 30000, 72}};
    const int num_notes = (int)(sizeof notes / sizeof notes[0]);
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        e2e_run run;
        if (open_with_track(&run, cases[c].rate, cases[c].block,
                            track_doc("[[0, 1000000]]", notes, num_notes, 2000000, "[]")) < 0)
            return;
        E2E_CHECK(set_int(run.engine, -1, "lookahead", cases[c].lookahead) == 0, "lookahead refused");
        tembric_start(run.engine);
        e2e_play_seconds(&run, 1.2);

        E2E_CHECK(count_note_ons(&run, 0) == num_notes, "rate %d: %d notes polled of %d", cases[c].rate,
                  count_note_ons(&run, 0), num_notes);
        int64_t starts[MAX_BURSTS], ends[MAX_BURSTS];
        const int n = bursts(&run, 0, run.rate / 200, starts, ends, MAX_BURSTS);
        E2E_CHECK(n == num_notes, "rate %d block %d: %d sounds for %d notes", cases[c].rate, cases[c].block, n,
                  num_notes);
        for (int k = 0; k < num_notes; ++k) {
            const int i = nth_note_on(&run, 0, k);
            if (!E2E_CHECK(i >= 0, "note %d never reached the host", k))
                continue;
            const e2e_event *e = &run.events[i];
            const int64_t t = notes[k].offset; /* one beat a second from the engine's start */
            E2E_CHECK(e->offset == t && beat_of(e) == t, "note %d at %lld (beat %lld), want %lld", k,
                      (long long)e->offset, (long long)beat_of(e), (long long)t);
            E2E_CHECK(strcmp(e->typetag, "hiiff") == 0 && pitch_of(e) == notes[k].pitch && e->values[4].f == 1.0f,
                      "note %d: %s pitch %d", k, e->typetag, pitch_of(e));
            E2E_CHECK(e->sink_index == 0 && e->lane_index == -1 && e->is_theme == 0 && e->duration == 0,
                      "note %d: sink %d lane %d theme %d", k, e->sink_index, e->lane_index, e->is_theme);
            const int off = e2e_find(&run, "/noteof", 0, k);
            E2E_CHECK(off >= 0 && run.events[off].offset == t + notes[k].duration - 1, "note %d released at %lld", k,
                      off >= 0 ? (long long)run.events[off].offset : -1LL);
            if (k >= n)
                continue;
            const int64_t want = e2e_sound_frame(&run, cases[c].lookahead, t);
            E2E_CHECK(starts[k] == want, "rate %d block %d lookahead %lld: note %d sounds at frame %lld, want %lld",
                      cases[c].rate, cases[c].block, (long long)cases[c].lookahead, k, (long long)starts[k],
                      (long long)want);
            E2E_CHECK(e2e_peak(&run, starts[k], starts[k] + 8) > 0.9, "note %d starts softly", k);
            /* It stops at its release (within a few milliseconds of the instrument's release). */
            const int64_t stop = e2e_sound_frame(&run, cases[c].lookahead, t + notes[k].duration - 1);
            E2E_CHECK(ends[k] >= stop && ends[k] <= stop + run.rate / 100, "note %d ends at %lld, released at %lld", k,
                      (long long)ends[k], (long long)stop);
        }
        E2E_CHECK(quiet_log(), "errors logged:\n%s", e2e_log_text);
        e2e_close(&run);
    }
}

/* ---- 2: a theme keeps to the track's beats across a tempo change ---- */

/* The track's tempo map: one beat a second, two from beat 2. */
static int64_t track_time_of(int64_t beat)
{
    return beat < 2000000 ? beat : 2000000 + (beat - 2000000) / 2;
}

/* Index of the first event of the track (is_theme 0) or theme at address stamped with beat; -1 when none. */
static int find_at(const e2e_run *run, const char *address, int is_theme, int64_t beat)
{
    for (int i = 0; i < run->num_events; ++i)
        if (run->events[i].is_theme == is_theme && beat_of(&run->events[i]) == beat &&
            strcmp(run->events[i].address, address) == 0)
            return i;
    return -1;
}

static int note_on_at(const e2e_run *run, int is_theme, int64_t beat)
{
    return find_at(run, "/noteon", is_theme, beat);
}

/*
 * A track that speeds up from 60 to 120 BPM at beat 2, with two bars of four beats and a
 * part from beat 1, and a theme whose own tempo is 90 BPM. The theme plays on the track's
 * beats: its position and tempo equal the track's at every step, its notes leave at the
 * same engine time as the track's notes of the same beat and sound in the same frame (the
 * mix is then 1 + the theme gain of 0.5). The host reads bar and part as the beat gives
 * them.
 */
static void theme_follows_the_track_across_a_tempo_change(void)
{
    static const note track_notes[] = {{0, 100000, 69},       {1000000, 100000, 69}, {2000000, 100000, 69},
                                       {3000000, 100000, 69}, {4000000, 100000, 69}, {5000000, 100000, 69},
                                       {6000000, 100000, 69}};
    static const note theme_notes[] = {
        {1000000, 100000, 69}, {3000000, 100000, 69}, {4500000, 100000, 69}, {5000000, 100000, 69}};
    const int64_t lookahead = 100000, step = 10000; /* blocks of 480 frames at 48 kHz */
    e2e_run run;
    const int id =
        open_with_track(&run, 48000, 480,
                        track_doc("[[0, 1000000], [2000000, 2000000]]", track_notes, 7, 8000000,
                                  "[{\"id\": \"v\", \"name\": \"part: verse\", \"type\": \"jump\", \"offset\": 1000000,"
                                  " \"duration\": 7000000}]"));
    if (id < 0)
        return;
    const int th = load(&run, track_doc("[[0, 1500000]]", theme_notes, 4, 8000000, "[]"), 1);
    if (th < 0) {
        e2e_close(&run);
        return;
    }
    const int gain = tembric_find_param(run.engine, -1, "theme_gain");
    E2E_CHECK(tembric_set_param_float(run.engine, -1, gain, 0.5) == 0, "theme_gain refused");

    /* The structure as the host reads it. */
    E2E_CHECK(tembric_get_num_bars(run.engine, id) == 2, "%d bars", tembric_get_num_bars(run.engine, id));
    for (int b = 0; b < 2; ++b)
        E2E_CHECK(tembric_get_bar_offset(run.engine, id, b) == b * 4000000 &&
                      tembric_get_bar_duration(run.engine, id, b) == 4000000,
                  "bar %d at %lld for %lld", b, (long long)tembric_get_bar_offset(run.engine, id, b),
                  (long long)tembric_get_bar_duration(run.engine, id, b));
    const char *part = tembric_get_part_name(run.engine, id, 0);
    E2E_CHECK(tembric_get_num_parts(run.engine, id) == 1 && part && strcmp(part, "part: verse") == 0 &&
                  tembric_get_part_offset(run.engine, id, 0) == 1000000 &&
                  tembric_get_part_duration(run.engine, id, 0) == 7000000,
              "part %s at %lld", part ? part : "(none)", (long long)tembric_get_part_offset(run.engine, id, 0));

    tembric_start(run.engine);
    int strays = 0;
    char first[160] = "";
    while (run.frames < 48000 * 37 / 10) {
        e2e_step(&run);
        const int64_t beat = get_int(run.engine, id, "current_beat");
        const int64_t theme_beat = get_int(run.engine, th, "current_beat");
        const int64_t tempo = get_int(run.engine, id, "tempo"), theme_tempo = get_int(run.engine, th, "tempo");
        const int bar = tembric_get_current_bar(run.engine, id), at = tembric_get_current_part(run.engine, id);
        const int want_part = beat >= 1000000 ? 0 : TEMBRIC_ERR_NOT_FOUND;
        if (theme_beat != beat || theme_tempo != tempo || bar != 1 + beat / 4000000 || at != want_part) {
            if (!strays++)
                snprintf(first, sizeof first,
                         "frame %lld: beat %lld (theme %lld), tempo %lld (theme %lld), bar %d, part %d",
                         (long long)run.frames, (long long)beat, (long long)theme_beat, (long long)tempo,
                         (long long)theme_tempo, bar, at);
        }
    }
    E2E_CHECK(strays == 0, "%d steps off the track's transport; first %s", strays, first);
    E2E_CHECK(get_int(run.engine, id, "tempo") == 2000000 && get_int(run.engine, th, "tempo") == 2000000,
              "tempo %lld, theme %lld", (long long)get_int(run.engine, id, "tempo"),
              (long long)get_int(run.engine, th, "tempo"));

    /* The tempo change leaves at its beat; it takes hold from the end of that step. */
    const int tempo_event = find_at(&run, "/tempo", 0, 2000000);
    E2E_CHECK(tempo_event >= 0 && run.events[tempo_event].offset == 2000000 &&
                  run.events[tempo_event].values[3].h == 2000000 && run.events[tempo_event].lane_index == 5,
              "no tempo change at beat 2");
    /* Track notes on every beat, within one step of the tempo map. */
    for (int k = 0; k < 6; ++k) {
        const int i = note_on_at(&run, 0, track_notes[k].offset);
        if (!E2E_CHECK(i >= 0, "track note at beat %d missing", k))
            continue;
        const int64_t d = run.events[i].offset - track_time_of(track_notes[k].offset);
        E2E_CHECK(d >= 0 && d <= step, "track beat %d at %lld, %lld off its tempo map", k,
                  (long long)run.events[i].offset, (long long)d);
    }
    /* Bars: one event per beat from the track, numbered as the beat gives, at the beat's time. */
    int bars = 0;
    for (int i = 0; i < run.num_events; ++i) {
        const e2e_event *e = &run.events[i];
        if (strcmp(e->address, "/bar") != 0 || e->is_theme)
            continue;
        ++bars;
        const int64_t b = beat_of(e);
        const int on = note_on_at(&run, 0, b);
        E2E_CHECK(e->lane_index == 6 && strcmp(e->typetag, "hiiii") == 0 && e->values[3].i == 1 + b / 4000000 &&
                      e->values[4].i == 1 + (int)(b % 4000000 / 1000000) && on >= 0 &&
                      run.events[on].offset == e->offset,
                  "bar event at beat %lld: (%d, %d) at %lld", (long long)b, e->values[3].i, e->values[4].i,
                  (long long)e->offset);
    }
    E2E_CHECK(bars == 6, "%d bar events for 6 beats", bars);

    /* The theme's notes leave with the track's notes of their beat; 4.5 halfway between 4 and 5. */
    E2E_CHECK(count_note_ons(&run, 1) == 4, "%d theme notes", count_note_ons(&run, 1));
    for (int k = 0; k < 4; ++k) {
        const int64_t b = theme_notes[k].offset, whole = b - b % 1000000;
        const int i = note_on_at(&run, 1, b), a = note_on_at(&run, 0, whole);
        const int z = b % 1000000 ? note_on_at(&run, 0, whole + 1000000) : a;
        if (!E2E_CHECK(i >= 0 && a >= 0 && z >= 0, "theme note at beat %lld or the track's around it missing",
                       (long long)b))
            continue;
        const e2e_event *e = &run.events[i];
        const int64_t with = (run.events[a].offset + run.events[z].offset) / 2;
        E2E_CHECK(e->is_theme == 1 && e->sink_index == 0 && e->offset >= with - 1 && e->offset <= with + 1,
                  "theme beat %lld at %lld, the track's at %lld", (long long)b, (long long)e->offset, (long long)with);
    }
    /* One sound per half beat with a note, where the lookahead puts it, as loud as its notes. */
    int64_t starts[MAX_BURSTS], ends[MAX_BURSTS], want[MAX_BURSTS];
    double level[MAX_BURSTS];
    int expected = 0;
    for (int64_t b = 0; b < 6000000; b += 500000) {
        const int on = note_on_at(&run, 0, b), theme_on = note_on_at(&run, 1, b);
        if (on < 0 && theme_on < 0)
            continue;
        want[expected] = e2e_sound_frame(&run, lookahead, run.events[on >= 0 ? on : theme_on].offset);
        level[expected++] = (on >= 0 ? 1.0 : 0.0) + (theme_on >= 0 ? 0.5 : 0.0);
    }
    const int n = bursts(&run, 0, 96, starts, ends, MAX_BURSTS);
    E2E_CHECK(n == expected && expected == 7, "%d sounds, want %d (7)", n, expected);
    for (int k = 0; k < n && k < expected; ++k) {
        const double peak = e2e_peak(&run, starts[k], starts[k] + 48);
        E2E_CHECK(starts[k] == want[k] && fabs(peak - level[k]) < 0.02,
                  "sound %d at %lld peak %.3f, want %lld peak %.1f", k, (long long)starts[k], peak, (long long)want[k],
                  level[k]);
    }
    E2E_CHECK(quiet_log(), "errors logged:\n%s", e2e_log_text);
    e2e_close(&run);
}

/* ---- 3: a loop jump ---- */

/*
 * At 240 BPM a bar of four notes (pitches 60 to 63) leads into a bar (64 to 67) that a
 * jump marker loops. The music goes on without a seam: every note leaves a quarter second
 * after the one before, the looped bar's notes come again in order and are counted as bar
 * 2 again, its last note, held to the loop's end, runs into its first without a gap, and
 * the second time round sounds as the first.
 */
static void loop_jump_plays_the_loop_again_without_a_gap(void)
{
    note notes[8];
    for (int k = 0; k < 8; ++k) {
        notes[k].offset = k * 1000000;
        notes[k].duration = k == 7 ? 1000000 : 200000;
        notes[k].pitch = 60 + k;
    }
    const int64_t lookahead = 100000;
    e2e_run run;
    const int id = open_with_track(&run, 48000, 480,
                                   track_doc("[[0, 4000000]]", notes, 8, 8000000,
                                             "[{\"id\": \"l\", \"name\": \"loop\", \"type\": \"jump\","
                                             " \"offset\": 4000000, \"duration\": 4000000}]"));
    if (id < 0)
        return;
    tembric_start(run.engine);
    int wrong_bar = 0;
    while (run.frames < 48000 * 33 / 10) {
        e2e_step(&run);
        const int64_t t = e2e_frames_to_us(&run, run.frames);
        /* Bar 2 from one second on; a step of the bar line may still read either. */
        if (t > 1020000 && tembric_get_current_bar(run.engine, id) != 2)
            ++wrong_bar;
    }
    E2E_CHECK(wrong_bar == 0, "%d steps outside bar 2 after the first second", wrong_bar);

    /* Notes: 60..67, then 64..67 round again, each a quarter second after the last. */
    const int num = count_note_ons(&run, 0);
    E2E_CHECK(num == 14, "%d notes in 3.3 s, want 14", num);
    for (int n = 0; n < num; ++n) {
        const e2e_event *e = &run.events[nth_note_on(&run, 0, n)];
        const int want = n < 8 ? 60 + n : 64 + (n - 8) % 4;
        E2E_CHECK(pitch_of(e) == want && e->offset == n * 250000LL && beat_of(e) == n * 1000000LL,
                  "note %d: pitch %d at %lld (beat %lld), want %d at %lld", n, pitch_of(e), (long long)e->offset,
                  (long long)beat_of(e), want, n * 250000LL);
    }
    /* Bar events: bar 1 once, then bar 2 beats 1..4 every time round. */
    for (int n = 0, i; (i = e2e_find(&run, "/bar", 0, n)) >= 0; ++n) {
        const e2e_event *e = &run.events[i];
        E2E_CHECK(e->values[3].i == (n < 4 ? 1 : 2) && e->values[4].i == n % 4 + 1 && e->offset == n * 250000LL,
                  "bar event %d: (%d, %d) at %lld", n, e->values[3].i, e->values[4].i, (long long)e->offset);
    }
    E2E_CHECK(e2e_count(&run, "/bar") == 14, "%d bar events", e2e_count(&run, "/bar"));

    /* Note 67, held to the loop's end, hands over to 64 with no silence of a millisecond. */
    const int64_t held = e2e_sound_frame(&run, lookahead, 1750000), again = e2e_sound_frame(&run, lookahead, 2000000);
    int64_t gap = -1;
    for (int64_t f = held; f < again + 480 && gap < 0; f += 24)
        if (e2e_peak(&run, f, f + 48) < 0.5)
            gap = f;
    E2E_CHECK(gap < 0, "silence at frame %lld between the loop's end (%lld) and its start (%lld)", (long long)gap,
              (long long)held, (long long)again);
    /* The second time round sounds as the first (after the first's onset, before its end). */
    const int64_t first = e2e_sound_frame(&run, lookahead, 1000000) + 480;
    const double d = difference(&run, first, &run, first + 48000, 47000);
    E2E_CHECK(d < 1e-5, "the loop's second round differs from its first by %g", d);
    E2E_CHECK(quiet_log(), "errors logged:\n%s", e2e_log_text);
    e2e_close(&run);
}

/* ---- 4: a skip to a part ---- */

/*
 * Two looping parts of two beats. 0.7 s into part a the host asks, through the engine's
 * "skip" parameter, for the offset of part b. The next step is in part b at its first beat:
 * the host polls "/part" 1, part b's notes follow from its start a beat apart, part a's
 * remaining notes never play, and the audio is part b's notes where the lookahead puts
 * them.
 */
static void skip_moves_to_a_part_and_plays_it(void)
{
    static const note notes[] = {{0, 200000, 60},       {400000, 200000, 62},  {1000000, 200000, 64},
                                 {1500000, 200000, 65}, {2000000, 200000, 72}, {2500000, 200000, 74},
                                 {3000000, 200000, 76}};
    const int64_t lookahead = 100000, step = 10000;
    e2e_run run;
    const int id = open_with_track(&run, 48000, 480,
                                   track_doc("[[0, 1000000]]", notes, 7, 4000000,
                                             "[{\"id\": \"a\", \"name\": \"part: a\", \"type\": \"jump\","
                                             " \"offset\": 0, \"duration\": 2000000},"
                                             " {\"id\": \"b\", \"name\": \"part: b\", \"type\": \"jump\","
                                             " \"offset\": 2000000, \"duration\": 2000000}]"));
    if (id < 0)
        return;
    tembric_start(run.engine);
    e2e_play_seconds(&run, 0.7);
    E2E_CHECK(tembric_get_current_part(run.engine, id) == 0, "part %d before the skip",
              tembric_get_current_part(run.engine, id));
    const int64_t target = tembric_get_part_offset(run.engine, id, 1);
    E2E_CHECK(target == 2000000, "part b at %lld", (long long)target);
    E2E_CHECK(set_int(run.engine, -1, "skip", target) == 0, "skip refused");
    const int before = run.num_events;
    const int64_t asked = run.frames, asked_us = e2e_frames_to_us(&run, run.frames);
    e2e_step(&run);
    const int64_t beat = get_int(run.engine, id, "current_beat");
    E2E_CHECK(tembric_get_current_part(run.engine, id) == 1 && tembric_get_current_bar(run.engine, id) == 1 &&
                  beat >= target && beat <= target + step,
              "after the skip: part %d bar %d beat %lld", tembric_get_current_part(run.engine, id),
              tembric_get_current_bar(run.engine, id), (long long)beat);
    e2e_play_seconds(&run, 1.2);

    const int p = find_at(&run, "/part", 0, target);
    E2E_CHECK(p >= before && run.events[p].values[3].i == 1 && run.events[p].lane_index == 7 &&
                  run.events[p].polled_at == asked + run.block,
              "no \"/part\" 1 from the skip's step");
    /* Part b's notes from its start, a second apart; the skip's step gives the first its time. */
    static const int part_b[] = {72, 74, 76};
    int64_t start = -1;
    for (int k = 0; k < 3; ++k) {
        const int i = nth_note_on(&run, 0, 2 + k);
        if (!E2E_CHECK(i >= before, "part b note %d missing", k))
            continue;
        const e2e_event *e = &run.events[i];
        if (k == 0)
            start = e->offset;
        E2E_CHECK(pitch_of(e) == part_b[k] && beat_of(e) == target + k * 500000 && e->offset == start + k * 500000,
                  "part b note %d: pitch %d beat %lld at %lld", k, pitch_of(e), (long long)beat_of(e),
                  (long long)e->offset);
    }
    E2E_CHECK(start >= asked_us - 2 * step && start <= asked_us, "part b starts at %lld, skip asked at %lld",
              (long long)start, (long long)asked_us);
    E2E_CHECK(count_note_ons(&run, 0) == 5, "%d notes: part a's rest played, or part b's doubled",
              count_note_ons(&run, 0));
    /* Audio: part a's two notes, then part b's three where the lookahead puts them. */
    int64_t starts[MAX_BURSTS], ends[MAX_BURSTS];
    const int n = bursts(&run, 0, 96, starts, ends, MAX_BURSTS);
    const int64_t want[] = {e2e_sound_frame(&run, lookahead, 0), e2e_sound_frame(&run, lookahead, 400000),
                            e2e_sound_frame(&run, lookahead, start), e2e_sound_frame(&run, lookahead, start + 500000),
                            e2e_sound_frame(&run, lookahead, start + 1000000)};
    E2E_CHECK(n == 5, "%d sounds, want 5", n);
    for (int k = 0; k < n && k < 5; ++k)
        E2E_CHECK(starts[k] == want[k], "sound %d at %lld, want %lld", k, (long long)starts[k], (long long)want[k]);
    E2E_CHECK(quiet_log(), "errors logged:\n%s", e2e_log_text);
    e2e_close(&run);
}

/* ---- 5: pause for two seconds, then resume ---- */

/* Pushes "/status" ("tr", status) for the engine at time; the push's result. */
static int push_status(e2e_run *run, int64_t time, const char *status)
{
    uint8_t buf[64];
    tembric_osc_value v[2];
    v[0].s.data = "tr";
    v[0].s.len = 2;
    v[1].s.data = status;
    v[1].s.len = (int32_t)strlen(status);
    const int size = tembric_osc_message_encode(buf, (int)sizeof buf, "/status", 7, "ss", 2, v, NULL);
    return size < 0 ? size : tembric_event_push(run->engine, -1, time, (const char *)buf, size);
}

/* Index of the n-th note event ("/noteon" or "/noteof") of the track; -1 when none. */
static int nth_note_event(const e2e_run *run, int n)
{
    for (int i = 0; i < run->num_events; ++i)
        if (!run->events[i].is_theme && strncmp(run->events[i].address, "/note", 5) == 0 && n-- == 0)
            return i;
    return -1;
}

/*
 * A "/status" push pauses the track at 0.5 s; two seconds later (or 40 ms, less than the
 * lookahead, so that some of what was on its way is still queued at the resume) the host
 * sets its status back to playing. Against the same track played without a pause: the audio before the
 * pause is the same, the pause is silent, and everything after it is the unpaused audio
 * the pause (and the pausing block) later, sample for sample: the note held across the
 * pause goes on, and the short notes whose start (and end) were already on their way to the
 * renderer sound once and stop. Every note event comes once, in the same order, at the
 * same time or moved by exactly the pause; the position stands during the pause and goes
 * on from where it stood.
 */
static void pause_for(double seconds)
{
    static const note notes[] = {{0, 100000, 60},     {300000, 400000, 64}, {445000, 20000, 67},
                                 {450000, 40000, 69}, {900000, 100000, 72}, {1200000, 200000, 76}};
    const char *part =
        "[{\"id\": \"a\", \"name\": \"part: a\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000}]";
    const int64_t step = 10000;
    e2e_run ref, run;
    if (open_with_track(&ref, 48000, 480, track_doc("[[0, 1000000]]", notes, 6, 4000000, part)) < 0)
        return;
    const int id =
        e2e_open(&run, 48000, 480) < 0 ? -1 : load(&run, track_doc("[[0, 1000000]]", notes, 6, 4000000, part), 0);
    if (id < 0)
        goto done;
    tembric_start(ref.engine);
    e2e_play_seconds(&ref, 2.0);

    tembric_start(run.engine);
    E2E_CHECK(push_status(&run, 500000, "paused") > 0, "pause refused");
    int64_t paused_at = -1; /* the first block rendered paused */
    while (paused_at < 0 && run.frames < 48000) {
        e2e_step(&run);
        if (get_int(run.engine, id, "status") == 2)
            paused_at = run.frames - run.block;
    }
    if (!E2E_CHECK(paused_at >= 24000 && paused_at <= 24000 + 2 * run.block, "paused at frame %lld",
                   (long long)paused_at))
        goto done;
    const int64_t beat = get_int(run.engine, id, "current_beat");
    const int polled = run.num_events;
    int moved = 0;
    while (run.frames < paused_at + run.block + (int64_t)(seconds * 48000)) {
        e2e_step(&run);
        moved += get_int(run.engine, id, "current_beat") != beat || get_int(run.engine, id, "status") != 2 ||
                 tembric_get_current_part(run.engine, id) != TEMBRIC_ERR_UNSUPPORTED;
    }
    E2E_CHECK(moved == 0, "%.2f s: %d paused steps moved, played or showed a part", seconds, moved);
    E2E_CHECK(run.num_events == polled, "%.2f s: %d events polled during the pause", seconds, run.num_events - polled);
    E2E_CHECK(set_int(run.engine, id, "status", 1) == 0, "resume refused");
    const int64_t resumed_at = run.frames, shift = resumed_at - paused_at;
    e2e_step(&run);
    E2E_CHECK(get_int(run.engine, id, "current_beat") == beat + step && tembric_get_current_part(run.engine, id) == 0,
              "resumed at beat %lld, paused at %lld", (long long)get_int(run.engine, id, "current_beat"),
              (long long)beat);
    e2e_play_frames(&run, ref.frames + shift - run.frames);

    /* Audio: the same before, silence during, the same moved by the pause after. */
    E2E_CHECK(difference(&run, 0, &ref, 0, paused_at) < 1e-6, "the audio before the pause changed");
    E2E_CHECK(e2e_peak(&run, paused_at, resumed_at) == 0.0, "sound during the pause: peak %g",
              e2e_peak(&run, paused_at, resumed_at));
    const double after = difference(&run, resumed_at, &ref, paused_at, ref.frames - paused_at);
    E2E_CHECK(after < 1e-6, "%.2f s: the audio after the pause differs from the unpaused by %g", seconds, after);
    E2E_CHECK(e2e_peak(&run, run.frames - 4800, run.frames) == 0.0, "%.2f s: a note still sounds at the end", seconds);

    /* Events: each note event once, in order; those made after the pause moved by it. */
    const int64_t shift_us = shift * 1000000 / 48000, pause_us = e2e_frames_to_us(&run, paused_at) - step;
    int n = 0;
    for (int i, j; (i = nth_note_event(&run, n)) >= 0 && (j = nth_note_event(&ref, n)) >= 0; ++n) {
        const e2e_event *a = &run.events[i], *b = &ref.events[j];
        const int64_t want = b->offset < pause_us ? b->offset : b->offset + shift_us;
        E2E_CHECK(strcmp(a->address, b->address) == 0 && pitch_of(a) == pitch_of(b) && beat_of(a) == beat_of(b) &&
                      a->offset >= want - 1 && a->offset <= want + 1,
                  "%.2f s: note event %d: %s %d at %lld, unpaused %s %d at %lld", seconds, n, a->address, pitch_of(a),
                  (long long)a->offset, b->address, pitch_of(b), (long long)b->offset);
    }
    E2E_CHECK(nth_note_event(&run, n) < 0 && nth_note_event(&ref, n) < 0 && n == 12,
              "%d note events paired; one run has more", n);
    E2E_CHECK(quiet_log(), "errors logged:\n%s", e2e_log_text);
done:
    e2e_close(&run);
    e2e_close(&ref);
}

/*
 * A track stopped while paused: what was on its way when it paused may still play out (a
 * lookahead's worth), then everything is released; no note is left sounding.
 */
static void stop_while_paused(double seconds)
{
    static const note notes[] = {{300000, 400000, 64}, {445000, 20000, 67}, {450000, 400000, 69}};
    e2e_run run;
    const int id = open_with_track(&run, 48000, 480, track_doc("[[0, 1000000]]", notes, 3, 4000000, "[]"));
    if (id < 0)
        return;
    tembric_start(run.engine);
    e2e_play_seconds(&run, 0.5);
    E2E_CHECK(set_int(run.engine, id, "status", 2) == 0, "pause refused");
    e2e_play_seconds(&run, seconds);
    E2E_CHECK(set_int(run.engine, id, "status", 0) == 0, "stop refused");
    const int64_t stopped = run.frames;
    e2e_play_seconds(&run, 0.5);
    const int64_t quiet = stopped + e2e_frames(&run, 100000) + run.rate / 100;
    E2E_CHECK(e2e_peak(&run, quiet, run.frames) == 0.0, "%.2f s: a note sounds after the stop (peak %g)", seconds,
              e2e_peak(&run, quiet, run.frames));
    const int i = e2e_find(&run, "/track/stopped", 0, 0);
    E2E_CHECK(i >= 0 && run.events[i].is_theme == 0 && run.events[i].polled_at == stopped + run.block,
              "%.2f s: no \"/track/stopped\" after the stop", seconds);
    e2e_close(&run);
}

static void pause_and_resume_continue_from_the_pause(void)
{
    pause_for(2.0);
    pause_for(0.04);
    stop_while_paused(2.0);
    stop_while_paused(0.04);
}

int main(void)
{
    tembric_set_log_level(TEMBRIC_LOG_ERROR);
    E2E_RUN(notes_sound_at_the_lookahead);
    E2E_RUN(theme_follows_the_track_across_a_tempo_change);
    E2E_RUN(loop_jump_plays_the_loop_again_without_a_gap);
    E2E_RUN(skip_moves_to_a_part_and_plays_it);
    E2E_RUN(pause_and_resume_continue_from_the_pause);
    return e2e_exit_code();
}
