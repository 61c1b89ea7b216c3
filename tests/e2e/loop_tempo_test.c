/*
 * A loop brings the document's tempo back, as a host hears and sees it through tembric.h
 * only: whatever tempo a script set during a pass (through the track's "bpm", or a pushed
 * "/tempo") lasts until the loop comes back to the tempo entry in force, which sets that
 * entry's tempo again and reports it with a "/tempo" at every loop.
 */
#include "e2e.h"

enum { RATE = 48000, BLOCK = 256 };
static const int64_t kBeat = 1000000;
static const int64_t kLoop = 4000000; /* microbeats */
static const int kPasses = 3;

/* 120 BPM from its one tempo entry, a loop of four beats, and a script marker at beat 3.5
 * of every pass running set_tempo (a Lua statement; nothing when empty). */
static char *loop_doc(const char *set_tempo)
{
    static char doc[2048];
    snprintf(doc, sizeof doc,
             "{\"name\": \"loop tempo\", \"tempi\": [[0, 2000000]],"
             " \"sequences\": [{\"id\": \"q\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000}],"
             " \"markers\": [{\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": %lld,"
             " \"data\": {\"offset\": 0}},"
             " {\"id\": \"m\", \"type\": \"script\", \"offset\": 3500000, \"duration\": 0,"
             " \"data\": {\"script\": \"k\", \"function\": \"set\"}}],"
             " \"scripts\": {\"k\": {\"type\": \"lua_str\", \"data\": \"return { set = function(t) %s end }\"}}}",
             (long long)kLoop, set_tempo);
    return doc;
}

static int64_t track_int(const e2e_run *run, int id, const char *name)
{
    int64_t v = -1;
    tembric_get_param_int(run->engine, id, tembric_find_param(run->engine, id, name), &v);
    return v;
}

static double track_bpm(const e2e_run *run, int id)
{
    double v = -1.0;
    tembric_get_param_float(run->engine, id, tembric_find_param(run->engine, id, "bpm"), &v);
    return v;
}

static void play_to_beat(e2e_run *run, int id, int64_t beat)
{
    while (track_int(run, id, "current_beat") < beat && run->last_process >= 0 && run->last_render >= 0)
        e2e_step(run);
}

/* The "/tempo" events the track sent with the document's tempo (hiih, 2,000,000). */
static int document_tempi(const e2e_run *run)
{
    int n = 0;
    for (int i = 0; i < run->num_events; ++i) {
        const e2e_event *e = &run->events[i];
        n += strcmp(e->address, "/tempo") == 0 && strcmp(e->typetag, "hiih") == 0 && e->values[3].h == 2000000;
    }
    return n;
}

static void the_loop_brings_the_documents_tempo_back(void)
{
    static const struct {
        const char *what;
        const char *set_tempo;
    } cases[] = {
        {"nothing set", ""},
        {"a script's bpm", "R.set_track_param(t, 'bpm', 60)"},
        {"a pushed tempo", "R.push_event(t, 0, R.osc_encode('/tempo', 'd', 60))"},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        const int set = cases[c].set_tempo[0] != 0;
        e2e_run run;
        if (e2e_open(&run, RATE, BLOCK) < 0)
            continue;
        const int id = e2e_add(&run, loop_doc(cases[c].set_tempo));
        if (id >= 0 && E2E_CHECK(tembric_set_track(run.engine, id) == 0, "%s: no role", cases[c].what)) {
            tembric_start(run.engine);
            for (int pass = 0; pass < kPasses; ++pass) {
                /* The document's tempo in the pass's first half, the script's after its marker. */
                play_to_beat(&run, id, pass * kLoop + 2 * kBeat);
                E2E_CHECK(track_bpm(&run, id) == 120.0, "%s: pass %d plays at %g BPM", cases[c].what, pass,
                          track_bpm(&run, id));
                play_to_beat(&run, id, pass * kLoop + 3 * kBeat + 3 * kBeat / 4);
                E2E_CHECK(track_bpm(&run, id) == (set ? 60.0 : 120.0), "%s: pass %d ends at %g BPM", cases[c].what,
                          pass, track_bpm(&run, id));
            }
            play_to_beat(&run, id, kPasses * kLoop + kBeat / 2);
            /* One at the start and one at each of the kPasses loops. */
            E2E_CHECK(document_tempi(&run) == kPasses + 1, "%s: the host got %d /tempo of the document", cases[c].what,
                      document_tempi(&run));
        }
        e2e_close(&run);
    }
}

int main(void)
{
    tembric_set_log_level(TEMBRIC_LOG_ERROR);
    E2E_RUN(the_loop_brings_the_documents_tempo_back);
    return e2e_exit_code();
}
