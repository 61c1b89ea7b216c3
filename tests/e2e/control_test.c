/*
 * End-to-end: the interactive side of the engine as a game drives it through tembric.h.
 * Controls turned by the host reach the notes through a control script (with their lag,
 * states and snapshots), a stinger starts on a quantised beat and ends by itself, and tracks
 * change roles without any sound of the old track on the new one. Every test checks what the
 * engine said (events) against what it played (audio).
 */
#include "e2e.h"

enum { RATE = 48000, BLOCK = 512 };

/* ---- helpers of these tests ---- */

/* The output frame at which an event of engine time t sounds, at the engine's own lookahead. */
static int64_t sound_at(const e2e_run *run, int64_t t)
{
    return e2e_sound_frame(run, e2e_lookahead(run), t);
}

/* Pitch and velocity of a note event as it left its sink: "hii" stamp, then "ff". */
static double note_pitch(const e2e_event *e)
{
    return e->num_values >= 5 ? e->values[3].f : -1.0;
}

static double note_velocity(const e2e_event *e)
{
    return e->num_values >= 5 ? e->values[4].f : -1.0;
}

/*
 * Whether a note event left note sink `sink` of the track (theme 0) or of the theme (1): the
 * record and its "hiiff" stamp agree. A note sink makes new events, so they carry no lane
 * (-1); the sink tells the performer.
 */
static int from_sink(const e2e_event *e, int sink, int theme)
{
    return E2E_CHECK(strcmp(e->typetag, "hiiff") == 0 && e->type == TEMBRIC_EVENT_TYPE_OSC && e->sink_index == sink &&
                         e->values[1].i == sink && e->lane_index == -1 && e->values[2].i == -1 && e->is_theme == theme,
                     "%s %s: type %u sink %d/%d lane %d/%d theme %d (sink %d theme %d)", e->address, e->typetag,
                     e->type, e->sink_index, e->values[1].i, e->lane_index, e->values[2].i, e->is_theme, sink, theme);
}

/* Frequency of the left channel over [from, to) from its rising zero crossings. */
static double frequency(const e2e_run *run, int64_t from, int64_t to)
{
    int64_t first = -1, last = -1;
    int crossings = 0;
    for (int64_t f = from + 1; f < to && f < run->frames; ++f) {
        if (run->audio[(f - 1) * 2] <= 0.0f && run->audio[f * 2] > 0.0f) {
            if (first < 0)
                first = f;
            last = f;
            crossings++;
        }
    }
    return crossings > 1 ? (double)(crossings - 1) * RATE / (double)(last - first) : 0.0;
}

static int set_status(e2e_run *run, int id, int64_t status)
{
    return tembric_set_param_int(run->engine, id, tembric_find_param(run->engine, id, "status"), status);
}

/* The note items of a sequence: one every period microbeats from first to before end. */
static void note_items(char *out, size_t size, int64_t first, int64_t period, int64_t end, int64_t duration, int pitch)
{
    size_t used = 0;
    out[0] = 0;
    for (int64_t t = first; t < end && used < size; t += period)
        used += (size_t)snprintf(out + used, size - used,
                                 "%s{\"type\": \"midi_note\", \"offset\": %lld, \"duration\": %lld,"
                                 " \"pitch\": %d, \"velocity\": 127}",
                                 t == first ? "" : ",", (long long)t, (long long)duration, pitch);
}

static const char SQUARE[] = "<region> sample=*square";
static const char SINE[] = "<region> sample=*sine";

/* ---- 1. controls with lag, states and a snapshot ---- */

/*
 * A note every quarter second at full velocity. Control "level" (lag 0.5) sets the note
 * sink's velocity, control "shift" (no lag) its transposition in semitones (0..24); both are
 * resettable parameters, so their scripts set the sink up on the first step.
 */
static const char CONTROL_DOC_HEAD[] =
    "{\"name\": \"knobs\", \"tempi\": [[0, 1000000]],"
    " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
    " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000, \"items\": [";
static const char CONTROL_DOC_TAIL[] =
    "]}],"
    " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
    " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
    " \"audio\": {\"channels\": [{\"id\": \"c0\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}]},"
    " \"scripts\": {"
    "  \"level\": {\"type\": \"lua_str\", \"data\": \"return { execute = function(index, name, v)"
    " R.set_sink_param(R.get_engine_param('current_track'), 0, 'velocity', v) end }\"},"
    "  \"shift\": {\"type\": \"lua_str\", \"data\": \"return { execute = function(index, name, v)"
    " R.set_sink_param(R.get_engine_param('current_track'), 0, 'ctranspose', math.floor(v * 24 + 0.5)) end }\"}},"
    " \"controls\": ["
    "  {\"name\": \"level\", \"script\": \"level\", \"value\": [0.2], \"lag\": 0.5, \"reset\": true},"
    "  {\"name\": \"shift\", \"script\": \"shift\", \"value\": [0], \"reset\": true}],"
    " \"states\": ["
    "  {\"id\": \"up\", \"name\": \"up\", \"controls\": [{\"name\": \"shift\", \"type\": \"relative\","
    " \"value\": [0.5]}]},"
    "  {\"id\": \"quiet\", \"name\": \"quiet\", \"controls\": [{\"name\": \"level\", \"value\": [0.2]}]},"
    "  {\"id\": \"center\", \"name\": \"center\", \"controls\": [{\"name\": \"shift\", \"value\": [0]}]}],"
    " \"snapshots\": [{\"id\": \"home\", \"name\": \"home\", \"items\": [\"quiet\", \"center\"]}]}";

/* The value of control index after each step, by the frames rendered when it was read. */
typedef struct knob_trace {
    int64_t frames[1024];
    double value[1024];
    int n;
} knob_trace;

static void step_tracing(e2e_run *run, int id, int index, knob_trace *trace, double seconds)
{
    const int64_t until = run->frames + (int64_t)(seconds * RATE);
    while (run->frames < until) {
        e2e_step(run);
        if (trace->n < 1024) {
            trace->frames[trace->n] = run->frames;
            trace->value[trace->n++] = tembric_get_control_value(run->engine, id, index);
        }
    }
}

/* The traced value after the step that polled an event (-1 when that step was not traced). */
static double traced_at(const knob_trace *trace, int64_t polled_at)
{
    for (int i = 0; i < trace->n; ++i)
        if (trace->frames[i] == polled_at)
            return trace->value[i];
    return -1.0;
}

/* Peak of the note that event e started, over its sounding quarter (150 ms). */
static double note_peak(const e2e_run *run, const e2e_event *e)
{
    const int64_t at = sound_at(run, e->offset);
    return e2e_peak(run, at, at + e2e_frames(run, 150000));
}

/* The sampler's gain for a velocity: velocity x 127 truncated, then squared. */
static double velocity_gain(double velocity)
{
    const double v = floor(velocity * 127.0) / 127.0;
    return v * v;
}

/* Turns "level" from 0.2 to 1 and follows its move step by step. */
static void turn_level(e2e_run *run, int id, int level, knob_trace *trace)
{
    const int64_t turned_at = run->frames;
    E2E_CHECK(tembric_set_control_value(run->engine, id, level, 1.0) == 0, "set level");
    E2E_CHECK(tembric_get_control_value(run->engine, id, level) == 0.2,
              "a lagged value moves on the steps, not at once: %g", tembric_get_control_value(run->engine, id, level));
    /* A lag of 0.5 covers 0.8 in 0.8 x 0.8 / 0.5 = 1.28 s, by equal steps (the steps' whole
     * microseconds alternate between 10,666 and 10,667). */
    trace->n = 0;
    step_tracing(run, id, level, trace, 1.6);
    int arrived = -1;
    for (int i = 0; i < trace->n && arrived < 0; ++i)
        if (trace->value[i] == 1.0)
            arrived = i;
    const double per_step = 0.5 * ((double)BLOCK / RATE) / 0.8;
    E2E_CHECK(arrived >= 0 && fabs((double)(trace->frames[arrived] - turned_at) / RATE - 1.28) < 0.02,
              "the move ends after 1.28 s: step %d at %lld frames", arrived,
              arrived >= 0 ? (long long)trace->frames[arrived] : -1LL);
    for (int i = 1; i < arrived; ++i)
        if (!E2E_CHECK(fabs(trace->value[i] - trace->value[i - 1] - per_step) < 1e-4 * per_step,
                       "step %d moved %g, not %g", i, trace->value[i] - trace->value[i - 1], per_step))
            break;
}

/* Every note so far: before the turn (event index before) at 0.2; after it, the sink's
 * velocity is the control's value on the step that made the note, rising, and the note sounds
 * at the sampler's gain for that velocity. The peak of the first note. */
static double check_level_notes(const e2e_run *run, int before, const knob_trace *trace)
{
    double full = 0.0, first = 0.0, last_velocity = 0.0;
    int notes = 0, moving = 0;
    for (int i = e2e_find(run, "/noteon", 0, 0); i >= 0; i = e2e_find(run, "/noteon", i + 1, 0), ++notes) {
        const e2e_event *e = &run->events[i];
        const double v = note_velocity(e);
        E2E_CHECK(from_sink(e, 0, 0) && note_pitch(e) == 69.0, "note %d: pitch %g", notes, note_pitch(e));
        E2E_CHECK(e->offset == 250000 * notes, "note %d at %lld us", notes, (long long)e->offset);
        if (i < before) {
            E2E_CHECK(v == (float)0.2, "before the turn, note %d velocity %g", notes, v);
        } else {
            const double expected = traced_at(trace, e->polled_at);
            E2E_CHECK(fabs(v - expected) < 1e-6, "note %d velocity %g, control %g", notes, v, expected);
            E2E_CHECK(v >= last_velocity, "velocities only rise: %g after %g", v, last_velocity);
            moving += v > 0.2 && v < 1.0;
        }
        if (v == 1.0 && full == 0.0)
            full = note_peak(run, e);
        if (notes == 0)
            first = note_peak(run, e);
        last_velocity = v;
    }
    E2E_CHECK(notes == 11 && moving >= 4, "notes %d, on the move %d", notes, moving);
    E2E_CHECK(full > 0.1, "a note at full velocity sounds: %g", full);
    E2E_CHECK(e2e_onset(run, 0, 1e-4) == sound_at(run, 0), "first sound at %lld, expected %lld",
              (long long)e2e_onset(run, 0, 1e-4), (long long)sound_at(run, 0));
    for (int i = e2e_find(run, "/noteon", 0, 0); i >= 0 && full > 0.0; i = e2e_find(run, "/noteon", i + 1, 0)) {
        const double ratio = note_peak(run, &run->events[i]) / full;
        const double expected = velocity_gain(note_velocity(&run->events[i]));
        E2E_CHECK(fabs(ratio - expected) < 0.02 * expected + 1e-4, "note at %lld us: level %g of full, expected %g",
                  (long long)run->events[i].offset, ratio, expected);
    }
    return first;
}

/* Plays half a second; the first note it made, checked for pitch and velocity (NULL if none). */
static const e2e_event *next_note(e2e_run *run, double pitch, double velocity, const char *after)
{
    const int start = run->num_events;
    e2e_play_seconds(run, 0.5);
    const int i = e2e_find(run, "/noteon", start, 0);
    if (!E2E_CHECK(i >= 0, "a note after %s", after))
        return NULL;
    const e2e_event *e = &run->events[i];
    E2E_CHECK(note_pitch(e) == pitch && note_velocity(e) == velocity, "after %s: pitch %g velocity %g", after,
              note_pitch(e), note_velocity(e));
    return e;
}

/* State "up" moves "shift" by +0.5 (no lag): the notes go up an octave. Then the snapshot
 * "home" applies "quiet" and "center" at once: both controls return to where the track
 * began, and so do the notes' pitch, velocity and level (first: the first note's peak). */
static void state_and_snapshot(e2e_run *run, int id, int level, int shift, double first)
{
    const int up = tembric_find_state(run->engine, id, "up");
    E2E_CHECK(up >= 0 && tembric_set_state(run->engine, id, up, -1.0) == 0, "state up %d", up);
    e2e_step(run);
    E2E_CHECK(tembric_get_control_value(run->engine, id, shift) == 0.5, "shift after up: %g",
              tembric_get_control_value(run->engine, id, shift));
    const e2e_event *high = next_note(run, 81.0, 1.0, "up");
    if (high) {
        const int64_t at = sound_at(run, high->offset);
        const double hz = frequency(run, at, at + e2e_frames(run, 150000));
        E2E_CHECK(fabs(hz - 880.0) < 5.0, "an octave up sounds at 880 Hz: %g", hz);
    }

    const int home = tembric_find_snapshot(run->engine, id, "home");
    E2E_CHECK(home >= 0 && tembric_set_snapshot(run->engine, id, home, 0.0) == 0, "snapshot home %d", home);
    e2e_step(run);
    E2E_CHECK(tembric_get_control_value(run->engine, id, level) == 0.2 &&
                  tembric_get_control_value(run->engine, id, shift) == 0.0,
              "after home: level %g shift %g", tembric_get_control_value(run->engine, id, level),
              tembric_get_control_value(run->engine, id, shift));
    const e2e_event *back = next_note(run, 69.0, (float)0.2, "home");
    if (back) {
        const double peak = note_peak(run, back);
        E2E_CHECK(fabs(peak - first) < 0.01 * first, "the level returns: %g, first %g", peak, first);
    }
}

static void play_controls(e2e_run *run, int id, int level, int shift)
{
    tembric_start(run->engine);
    e2e_play_seconds(run, 1.0);
    const int before = run->num_events;
    knob_trace trace;
    turn_level(run, id, level, &trace);
    const double first = check_level_notes(run, before, &trace);
    state_and_snapshot(run, id, level, shift, first);
    /* What a host may get wrong. */
    E2E_CHECK(tembric_set_state(run->engine, id, 3, 1.0) == TEMBRIC_ERR_INVALID_VALUE, "state 3");
    E2E_CHECK(tembric_set_snapshot(run->engine, id, 1, 1.0) == TEMBRIC_ERR_NOT_FOUND, "snapshot 1");
    E2E_CHECK(tembric_set_control_value(run->engine, id, 2, 0.5) == TEMBRIC_ERR_NOT_FOUND, "control 2");
}

static void test_controls_states_snapshot(void)
{
    static char items[8192], doc[16384];
    note_items(items, sizeof items, 0, 250000, 4000000, 150000, 69);
    snprintf(doc, sizeof doc, "%s%s%s", CONTROL_DOC_HEAD, items, CONTROL_DOC_TAIL);
    e2e_run run;
    if (e2e_open(&run, RATE, BLOCK) < 0)
        return;
    e2e_log_capture(TEMBRIC_LOG_ERROR);
    const int id = e2e_add(&run, doc);
    const int level = tembric_find_control(run.engine, id, "level");
    const int shift = tembric_find_control(run.engine, id, "shift");
    E2E_CHECK(level >= 0 && shift >= 0, "controls %d %d", level, shift);
    if (id >= 0 && level >= 0 && shift >= 0 && e2e_deliver_all(&run, id, SQUARE) == 0 &&
        E2E_CHECK(tembric_set_track(run.engine, id) == 0, "set_track"))
        play_controls(&run, id, level, shift);
    E2E_CHECK(e2e_log_text[0] == 0, "no script or control failed:\n%s", e2e_log_text);
    tembric_set_log_callback(NULL);
    e2e_close(&run);
}

/* ---- 2. a stinger on a quantised beat that ends by itself ---- */

/*
 * At 120 BPM: performer p (lane 8, sink 0) plays nothing; stinger performer q (lane 9, sink 1)
 * holds two entries on one lane: "hit" (two beats: notes 81 and 84) and, right after it,
 * "other" (notes 60). A stinger that did not stop by itself would run on into "other".
 */
static const char STINGER_DOC[] =
    "{\"name\": \"stingers\", \"tempi\": [[0, 2000000]],"
    " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
    " \"sequences\": ["
    "  {\"id\": \"main\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000, \"items\": []},"
    "  {\"id\": \"hit\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 2000000, \"items\": ["
    "   {\"type\": \"midi_note\", \"offset\": 0, \"duration\": 500000, \"pitch\": 81, \"velocity\": 127},"
    "   {\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 500000, \"pitch\": 84, \"velocity\": 127}]},"
    "  {\"id\": \"other\", \"type\": \"midi_note\", \"offset\": 2000000, \"duration\": 2000000, \"items\": ["
    "   {\"type\": \"midi_note\", \"offset\": 0, \"duration\": 500000, \"pitch\": 60, \"velocity\": 127},"
    "   {\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 500000, \"pitch\": 60, \"velocity\": 127}]}],"
    " \"performers\": ["
    "  {\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"main\"],"
    "   \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]},"
    "  {\"id\": \"q\", \"name\": \"q\", \"type\": \"stinger\", \"sequences\": [\"hit\", \"other\"],"
    "   \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
    " \"audio\": {\"channels\": [{\"id\": \"c0\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]},"
    "  {\"id\": \"c1\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}]}}";

/* The n-th "/noteon" at or after event index start with its checks of origin. */
static const e2e_event *stinger_note(const e2e_run *run, int start, int n, double pitch, int64_t offset)
{
    const int i = e2e_find(run, "/noteon", start, n);
    if (!E2E_CHECK(i >= 0, "stinger note %d after event %d", n, start))
        return NULL;
    const e2e_event *e = &run->events[i];
    E2E_CHECK(from_sink(e, 1, 0) && note_pitch(e) == pitch && e->offset == offset,
              "note %d: pitch %g (%g) at %lld us (%lld)", n, note_pitch(e), pitch, (long long)e->offset,
              (long long)offset);
    return e;
}

static void play_stinger(e2e_run *run, int id)
{
    tembric_start(run->engine);
    e2e_play_seconds(run, 0.3);
    /* The next half-bar (two beats) after beat 0.6: beat 2, one second into the track. */
    const int64_t beat = tembric_get_next_quant_beat(run->engine, id, 2000000, 0);
    const int64_t at = tembric_get_next_quant_time(run->engine, id, 2000000, 0, false);
    E2E_CHECK(beat == 2000000 && at == 1000000, "quantised beat %lld at %lld us", (long long)beat, (long long)at);
    E2E_CHECK(tembric_stinger_start(run->engine, id, 0, beat, 0) == 0, "stinger start");
    e2e_play_seconds(run, 1.3);
    /* While it plays, "start unless playing" leaves it alone. */
    const int64_t later = tembric_get_next_quant_beat(run->engine, id, 500000, 0);
    E2E_CHECK(tembric_stinger_start(run->engine, id, 0, later, 1) == 0, "mode 1");
    e2e_play_seconds(run, 0.9);

    /* Its two notes, from the quantised beat, and nothing of the entry after it. */
    stinger_note(run, 0, 0, 81.0, at);
    stinger_note(run, 0, 1, 84.0, at + 500000);
    E2E_CHECK(e2e_count(run, "/noteon") == 2 && e2e_count(run, "/noteof") == 2, "notes on %d off %d",
              e2e_count(run, "/noteon"), e2e_count(run, "/noteof"));
    const int64_t onset = sound_at(run, at);
    E2E_CHECK(e2e_peak(run, 0, onset) == 0.0, "silence before the stinger: %g", e2e_peak(run, 0, onset));
    E2E_CHECK(e2e_onset(run, 0, 1e-4) == onset, "stinger sounds at %lld, expected %lld",
              (long long)e2e_onset(run, 0, 1e-4), (long long)onset);
    const double hz = frequency(run, onset, onset + e2e_frames(run, 250000));
    E2E_CHECK(fabs(hz - 880.0) < 5.0, "its first note at 880 Hz: %g", hz);
    /* Its last note ends a quarter second after it starts; its release dies out within 50 ms. */
    const int64_t quiet = sound_at(run, at + 750000 + 50000);
    E2E_CHECK(quiet < run->frames && e2e_peak(run, quiet, run->frames) < 1e-4, "silence after the stinger: %g",
              e2e_peak(run, quiet, run->frames));

    /* It ended by itself: "stop if playing, else start" now starts it again. */
    const int before = run->num_events;
    const int64_t again = tembric_get_next_quant_beat(run->engine, id, 1000000, 0);
    const int64_t again_at = tembric_get_next_quant_time(run->engine, id, 1000000, 0, false);
    E2E_CHECK(tembric_stinger_start(run->engine, id, 0, again, 2) == 0, "mode 2");
    e2e_play_seconds(run, 0.5);
    stinger_note(run, before, 0, 81.0, again_at);
    E2E_CHECK(e2e_onset(run, quiet, 1e-4) == sound_at(run, again_at), "again at %lld, expected %lld",
              (long long)e2e_onset(run, quiet, 1e-4), (long long)sound_at(run, again_at));
}

static void test_stinger_on_quantised_beat(void)
{
    e2e_run run;
    if (e2e_open(&run, RATE, BLOCK) < 0)
        return;
    const int id = e2e_add(&run, STINGER_DOC);
    if (id >= 0 && e2e_deliver_all(&run, id, SQUARE) == 0 &&
        E2E_CHECK(tembric_get_num_stingers(run.engine, id) == 2, "stingers %d",
                  tembric_get_num_stingers(run.engine, id)) &&
        E2E_CHECK(tembric_set_track(run.engine, id) == 0, "set_track"))
        play_stinger(&run, id);
    e2e_close(&run);
}

/* ---- 3. role changes ---- */

/* A document of one note performer (sink 0) on channel c0 playing pitch every period
 * microbeats from first, each note length long, for 8 s. */
static void role_doc(char *out, size_t size, const char *name, int pitch, int64_t first, int64_t period, int64_t length)
{
    static char items[16384];
    note_items(items, sizeof items, first, period, 8000000, length, pitch);
    snprintf(out, size,
             "{\"name\": \"%s\", \"tempi\": [[0, 1000000]],"
             " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
             " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 8000000,"
             " \"items\": [%s]}],"
             " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
             " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
             " \"audio\": {\"channels\": [{\"id\": \"c0\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}]}}",
             name, items);
}

/* The loudest frame in [from, to) outside the sounding notes (with a release tail) that the
 * track (theme 0) or theme (1) started, notes being length microseconds long. */
static double peak_outside_notes(const e2e_run *run, int64_t from, int64_t to, int theme, int64_t length)
{
    double peak = 0.0;
    for (int64_t f = from; f < to && f < run->frames; ++f) {
        int covered = 0;
        for (int i = e2e_find(run, "/noteon", 0, 0); i >= 0 && !covered; i = e2e_find(run, "/noteon", i + 1, 0)) {
            const e2e_event *e = &run->events[i];
            const int64_t at = sound_at(run, e->offset);
            covered = e->is_theme == theme && f >= at && f < at + e2e_frames(run, length + 30000);
        }
        if (!covered && fabs(run->audio[f * 2]) > peak)
            peak = fabs(run->audio[f * 2]);
    }
    return peak;
}

/* Checks the note events polled in [from, to) of the run: the track's (theme 0) or the theme's
 * (1) at the pitch of that role, none of a role without a pitch (-1); their count by role. */
static void check_notes(const e2e_run *run, int64_t from, int64_t to, double track_pitch, double theme_pitch,
                        int counts[2])
{
    counts[0] = counts[1] = 0;
    for (int i = e2e_find(run, "/noteon", 0, 0); i >= 0; i = e2e_find(run, "/noteon", i + 1, 0)) {
        const e2e_event *e = &run->events[i];
        if (e->polled_at <= from || e->polled_at > to)
            continue;
        const double pitch = e->is_theme ? theme_pitch : track_pitch;
        E2E_CHECK(from_sink(e, 0, e->is_theme) && note_pitch(e) == pitch,
                  "note polled at %lld: theme %d pitch %g, expected %g", (long long)e->polled_at, e->is_theme,
                  note_pitch(e), pitch);
        counts[e->is_theme != 0]++;
    }
}

/* The stop notices polled in [from, to): "/track/stopped" or "/theme/stopped" with no values. */
static int stop_notices(const e2e_run *run, const char *address, int64_t from, int64_t to, int theme)
{
    int n = 0;
    for (int i = e2e_find(run, address, 0, 0); i >= 0; i = e2e_find(run, address, i + 1, 0)) {
        const e2e_event *e = &run->events[i];
        if (e->polled_at > from && e->polled_at <= to)
            n += E2E_CHECK(e->is_theme == theme && e->num_values == 0, "%s theme %d values %d", address, e->is_theme,
                           e->num_values);
    }
    return n;
}

/*
 * "new" takes the place of "old" while a note of "old" (at 0.5 s: past the control step, not
 * yet sounded) is on its way to the renderer, and "old" becomes the theme, stopped. Nothing of
 * "old" may sound, on new's graph or on its own: silence until new's first note.
 */
static void change_roles(e2e_run *run, int old, int new_)
{
    tembric_engine *e = run->engine;
    const int64_t changed = run->frames;
    const int events = run->num_events;
    E2E_CHECK(sound_at(run, 500000) > changed, "a note of old is on its way");
    E2E_CHECK(tembric_set_track(e, new_) == 0 && tembric_get_track(e) == new_, "new as track");
    E2E_CHECK(tembric_set_theme(e, old) == 0 && tembric_get_theme(e) == old, "old as theme");
    E2E_CHECK(tembric_set_track(e, old) == TEMBRIC_ERR_INVALID_ID && tembric_get_track(e) == new_ &&
                  tembric_get_theme(e) == old,
              "a theme cannot also be the track");
    E2E_CHECK(set_status(run, new_, 1) == 0, "start new");
    e2e_play_seconds(run, 1.3);
    int counts[2];
    check_notes(run, changed, run->frames, 45.0, -1.0, counts);
    E2E_CHECK(counts[0] == 1 && counts[1] == 0, "new's first note only: %d, %d", counts[0], counts[1]);
    E2E_CHECK(stop_notices(run, "/track/stopped", changed, run->frames, 0) == 1, "old stopped as the track");
    const int first = e2e_find(run, "/noteon", events, 0);
    if (!E2E_CHECK(first >= 0, "new's first note"))
        return;
    const int64_t at = sound_at(run, run->events[first].offset);
    E2E_CHECK(e2e_peak(run, changed, at) == 0.0, "silence after the change: %g", e2e_peak(run, changed, at));
    E2E_CHECK(e2e_onset(run, changed, 1e-4) == at, "new sounds at %lld, expected %lld",
              (long long)e2e_onset(run, changed, 1e-4), (long long)at);
    const double hz = frequency(run, at, at + e2e_frames(run, 200000));
    E2E_CHECK(fabs(hz - 110.0) < 2.0, "new's note 45 at 110 Hz: %g", hz);
}

/* Removing the theme and then the track: each leaves its role first (its stop notice), and
 * nothing of it sounds after; the ids are gone. */
static void remove_roles(e2e_run *run, int old, int new_)
{
    tembric_engine *e = run->engine;
    const int64_t removed_theme = run->frames;
    E2E_CHECK(tembric_remove_track(e, old) == 0 && tembric_get_theme(e) == TEMBRIC_ERR_NOT_FOUND &&
                  tembric_get_track(e) == new_ && tembric_get_num_tracks(e) == 1,
              "old removed as theme");
    e2e_play_seconds(run, 0.8);
    const int64_t removed_track = run->frames;
    int counts[2];
    check_notes(run, removed_theme, removed_track, 45.0, -1.0, counts);
    E2E_CHECK(counts[0] >= 1 && counts[1] == 0, "only new after: %d, %d", counts[0], counts[1]);
    E2E_CHECK(stop_notices(run, "/theme/stopped", removed_theme, removed_track, 1) == 1, "old stopped as theme");
    E2E_CHECK(peak_outside_notes(run, removed_theme, removed_track, 0, 200000) == 0.0,
              "only new's notes sound after the theme left: %g",
              peak_outside_notes(run, removed_theme, removed_track, 0, 200000));

    E2E_CHECK(tembric_remove_track(e, new_) == 0 && tembric_get_track(e) == TEMBRIC_ERR_NOT_FOUND &&
                  tembric_get_num_tracks(e) == 0,
              "new removed as track");
    e2e_play_seconds(run, 0.2);
    E2E_CHECK(stop_notices(run, "/track/stopped", removed_track, run->frames, 0) == 1, "new stopped as track");
    E2E_CHECK(e2e_peak(run, removed_track, run->frames) == 0.0, "silence without roles");
    E2E_CHECK(tembric_remove_track(e, new_) == TEMBRIC_ERR_NOT_FOUND && tembric_unset_track(e) == TEMBRIC_ERR_NOT_FOUND,
              "a removed id names nothing");
}

/*
 * "old" (a sine, note 81 every 0.1 s) plays as the track; "new" (a square, note 45 every
 * half second from its first second) takes its place and "old" becomes the theme. Started as
 * the theme, "old" sounds again and its notes carry the theme flag.
 */
static void play_roles(e2e_run *run, int old, int new_)
{
    E2E_CHECK(tembric_set_track(run->engine, old) == 0, "old as track");
    tembric_start(run->engine);
    e2e_play_seconds(run, 0.53);
    int counts[2];
    check_notes(run, 0, run->frames, 81.0, -1.0, counts);
    E2E_CHECK(counts[0] == 6 && counts[1] == 0, "old's notes as the track: %d, %d", counts[0], counts[1]);

    change_roles(run, old, new_);

    const int64_t started = run->frames;
    E2E_CHECK(set_status(run, old, 1) == 0, "start old as theme");
    e2e_play_seconds(run, 0.6);
    check_notes(run, started, run->frames, 45.0, 81.0, counts);
    E2E_CHECK(counts[0] >= 1 && counts[1] >= 4, "both play: track %d, theme %d", counts[0], counts[1]);
    const int64_t sounding = started + e2e_frames(run, e2e_lookahead(run)) + BLOCK;
    E2E_CHECK(peak_outside_notes(run, sounding, run->frames, 0, 200000) > 0.1, "the theme sounds");

    remove_roles(run, old, new_);
}

static void test_role_changes(void)
{
    static char old_doc[20000], new_doc[20000];
    role_doc(old_doc, sizeof old_doc, "old", 81, 0, 100000, 80000);
    role_doc(new_doc, sizeof new_doc, "new", 45, 1000000, 500000, 200000);
    e2e_run run;
    if (e2e_open(&run, RATE, BLOCK) < 0)
        return;
    const int old = e2e_add(&run, old_doc);
    const int new_ = e2e_add(&run, new_doc);
    if (old >= 0 && new_ >= 0 && e2e_deliver_all(&run, old, SINE) == 0 && e2e_deliver_all(&run, new_, SQUARE) == 0)
        play_roles(&run, old, new_);
    e2e_close(&run);
}

int main(void)
{
    /* The documents leave out sections the reader reports as warnings. */
    tembric_set_log_level(TEMBRIC_LOG_ERROR);
    E2E_RUN(test_controls_states_snapshot);
    E2E_RUN(test_stinger_on_quantised_beat);
    E2E_RUN(test_role_changes);
    return e2e_exit_code();
}
