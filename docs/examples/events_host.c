/* Sending OSC messages to a track and to the engine, and reading the events the engine
 * sends back. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tembric.h"

/* Encodes one message (address, typetag letters without the comma, one value per letter)
 * and pushes it: into track id at time microbeats of its timeline, or, with a negative id,
 * to the engine itself at time microseconds of the engine clock. */
static int events_send(tembric_engine *engine, int id, int64_t time, const char *address, const char *tags,
                       const tembric_osc_value *values)
{
    uint8_t message[512];
    const int size = tembric_osc_message_encode(message, (int)sizeof message, address, (int)strlen(address), tags,
                                                (int)strlen(tags), values, NULL);
    return size < 0 ? size : tembric_event_push(engine, id, time, (const char *)message, size);
}

/* Mutes or unmutes performer p of track id: the performer plays on lane 8 + p. Time 0 lies
 * behind the track's position, so the next process step applies it. */
static int events_mute_performer(tembric_engine *engine, int id, int performer, int mute)
{
    tembric_osc_value v[2];
    memset(v, 0, sizeof v);
    v[0].i = 8 + performer;
    v[1].s.data = mute ? "muted" : "playing";
    v[1].s.len = (int32_t)strlen(v[1].s.data);
    return events_send(engine, id, 0, "/lane/status", "is", v);
}

/* Sets the tempo of track id in beats per minute (a "d" or "f" value; an "i" or "h" value
 * would be microbeats per second). */
static int events_set_bpm(tembric_engine *engine, int id, double bpm)
{
    tembric_osc_value v;
    memset(&v, 0, sizeof v);
    v.d = bpm;
    return events_send(engine, id, 0, "/tempo", "d", &v);
}

/* Transposes the notes of note sink number sink of track id by semitones: its "ctranspose",
 * which the document's key entries leave as it is. A percussion performer's sink ignores it. */
static int events_transpose(tembric_engine *engine, int id, int sink, double semitones)
{
    tembric_osc_value v[4];
    memset(v, 0, sizeof v);
    v[0].s.data = "sink";
    v[0].s.len = 4;
    v[1].i = sink;
    v[2].s.data = "ctranspose";
    v[2].s.len = (int32_t)strlen(v[2].s.data);
    v[3].d = semitones;
    return events_send(engine, id, 0, "/param", "sisd", v);
}

/* Asks the engine to stop its current track ("tr") or theme ("th") at time, in engine
 * microseconds. */
static int events_stop(tembric_engine *engine, const char *who, int64_t time)
{
    tembric_osc_value v[2];
    memset(v, 0, sizeof v);
    v[0].s.data = who;
    v[0].s.len = (int32_t)strlen(who);
    v[1].s.data = "stopped";
    v[1].s.len = 7;
    return events_send(engine, -1, time, "/status", "ss", v);
}

/* A note the engine sent out. */
typedef struct events_note {
    int64_t time; /* engine microseconds: when it is due; it sounds the lookahead less one block after that */
    int64_t beat; /* its position in the track's microbeats */
    int sink;     /* the sink that made it */
    int theme;    /* 1 when the current theme sent it, 0 the current track */
    int on;       /* 1 "/noteon", 0 "/noteof" */
    float pitch;
    float velocity;
} events_note;

static int events_is(const char *address, int length, const char *text)
{
    return length == (int)strlen(text) && memcmp(address, text, (size_t)length) == 0;
}

/* Reads every event the engine has sent out since the last call: keeps the notes in out
 * (at most max of them) and counts the "/track/stopped" notices in *stopped. The number of
 * notes kept. */
static int events_poll_notes(tembric_engine *engine, events_note *out, int max, int *stopped)
{
    int kept = 0;
    const int n = tembric_event_poll_begin(engine);
    for (int k = 0; k < n; ++k) {
        int size = 0;
        const char *bytes = tembric_event_poll(engine, 2, k, &size);
        const tembric_event *event = tembric_event_poll_struct(engine, k);
        const char *address = NULL;
        const char *letters = NULL;
        int address_len = 0, count = 0, decoded = 0;
        tembric_osc_value v[8];
        if (!bytes || tembric_osc_message_decode((const uint8_t *)bytes, size, &address, &address_len, &letters, &count,
                                                 8, v, &decoded) < 0)
            continue;
        if (events_is(address, address_len, "/track/stopped"))
            ++*stopped;
        const int on = events_is(address, address_len, "/noteon");
        /* What leaves a sink starts with "hii": the offset in the track's microbeats, the
         * sink index and the lane index; the sink's own values follow. */
        if ((on || events_is(address, address_len, "/noteof")) && decoded == 5 && memcmp(letters, "hiiff", 5) == 0 &&
            kept < max) {
            events_note *note = &out[kept++];
            note->time = tembric_evstruct_get_offset(event);
            note->beat = v[0].h;
            note->sink = v[1].i;
            note->theme = tembric_evstruct_get_is_theme(event) ? 1 : 0;
            note->on = on;
            note->pitch = v[3].f;
            note->velocity = v[4].f;
        }
    }
    tembric_event_poll_end(engine, n);
    return kept;
}

/* Plays 8 seconds of first_track.json (run it from docs/examples): 90 BPM from 1 s, the lead
 * (performer 0) muted from 3 s to 5 s, an octave up from 6 s, the track stopped at 7 s. Its
 * instruments get no data here: a track's events reach the host all the same. Prints the
 * lead's notes in each stretch; exits 1 when the tempo, the mute, the transposition or the
 * stop did not do their part. */
int main(void)
{
    enum { RATE = 48000, FRAMES = 512 };
    static float buffer[FRAMES * 2];
    events_note notes[64];
    int started[4] = {0, 0, 0, 0}; /* before the mute, while muted, after it, after the stop */
    int stopped = 0, id;
    float lowest = 128.0f; /* the lowest pitch the lead started from 6 s on (written: 72) */
    double bpm = 0.0;
    tembric_engine *engine = tembric_new();
    if (!engine)
        return 1;
    tembric_set_param_float(engine, -1, tembric_find_param(engine, -1, "sample_rate"), RATE);
    tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "block_size"), FRAMES);
    id = tembric_add_track_from_path(engine, "first_track.json");
    if (id < 0 || tembric_set_track(engine, id) < 0) {
        fprintf(stderr, "first_track.json did not load: run from docs/examples\n");
        tembric_free(engine);
        return 1;
    }
    tembric_start(engine);
    for (int b = 0; b < 8 * RATE / FRAMES; ++b) {
        if (b == 1 * RATE / FRAMES)
            events_set_bpm(engine, id, 90.0);
        if (b == 3 * RATE / FRAMES / 2) /* the tempo as the track plays it, half a second on */
            tembric_get_param_float(engine, id, tembric_find_param(engine, id, "bpm"), &bpm);
        if (b == 3 * RATE / FRAMES)
            events_mute_performer(engine, id, 0, 1);
        if (b == 5 * RATE / FRAMES)
            events_mute_performer(engine, id, 0, 0);
        if (b == 6 * RATE / FRAMES)
            events_transpose(engine, id, 0, 12.0);
        if (b == 7 * RATE / FRAMES)
            events_stop(engine, "tr", 0);
        tembric_process(engine, -1);
        tembric_render_interleaved(engine, FRAMES, 2, buffer, RATE);
        const int n = events_poll_notes(engine, notes, 64, &stopped);
        for (int k = 0; k < n; ++k) {
            /* A note's time is when it is due; the mute and the stop act from the next
             * process step, so a note of the same block may still come. */
            const double seconds = (double)notes[k].time / 1e6;
            if (notes[k].sink != 0 || !notes[k].on)
                continue; /* the lead's note-ons only */
            ++started[stopped ? 3 : seconds < 3.02 ? 0 : seconds < 5.0 ? 1 : 2];
            if (seconds >= 6.02 && notes[k].pitch < lowest)
                lowest = notes[k].pitch;
        }
    }
    printf(
        "%d notes before the mute, %d while muted, %d after it, %d after the stop; %.0f BPM at 1.5 s; "
        "lowest pitch from 6 s %.0f; %d \"/track/stopped\"\n",
        started[0], started[1], started[2], started[3], bpm, lowest, stopped);
    tembric_free(engine);
    return started[0] >= 4 && started[1] == 0 && started[2] >= 2 && started[3] == 0 && bpm == 90.0 && lowest >= 84.0f &&
                   stopped == 1
               ? 0
               : 1;
}
