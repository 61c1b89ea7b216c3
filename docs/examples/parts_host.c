/* Switching part on the next bar: parts.json plays its part "calm" (beats 0 to 4, looping)
 * until the game asks for "battle"; the music moves there on the next bar line. Run it from
 * the folder that holds parts.json and its instruments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tembric.h"

enum { PARTS_RATE = 48000, PARTS_FRAMES = 512 };

/* parts.json's bars are four beats from beat 0, so its bar lines are the grid of 4 beats. */
#define PARTS_BAR 4000000

/* The lanes that jump: the 8 transport lanes (tempo, key, bars, parts, ...) and the lanes of
 * the document's 2 performers. Count every performer listed before the first stinger; the
 * stingers' lanes keep their own place. */
#define PARTS_LANES (8 + 2)

/* Moves track id to part on its next bar line: at that beat every lane continues at the
 * part's start. The beat of the switch (microbeats of the track), or a negative status. */
static int64_t parts_switch_on_next_bar(tembric_engine *engine, int id, int part)
{
    uint8_t message[64];
    tembric_osc_value v[4];
    const int64_t bar = tembric_get_next_quant_beat(engine, id, PARTS_BAR, 0);
    const int64_t start = tembric_get_part_offset(engine, id, part);
    int size;
    if (bar < 0)
        return bar;
    if (start < 0)
        return start;
    memset(v, 0, sizeof v);
    v[0].i = 0;           /* the first lane */
    v[1].i = 0;           /* 0: the target is a position, not a distance */
    v[2].h = start;       /* h: microbeats of the lanes (d or f would be beats) */
    v[3].i = PARTS_LANES; /* how many lanes from the first */
    size = tembric_osc_message_encode(message, (int)sizeof message, "/lane/jump", 10, "iihi", 4, v, NULL);
    if (size < 0)
        return size;
    /* Pushed into the track, the message waits in its timeline until the bar's beat. */
    size = tembric_event_push(engine, id, bar, (const char *)message, size);
    return size < 0 ? size : bar;
}

/* The part whose name is name (with its "part: " prefix), or -3. */
static int parts_find(tembric_engine *engine, int id, const char *name)
{
    for (int part = 0; part < tembric_get_num_parts(engine, id); ++part)
        if (strcmp(tembric_get_part_name(engine, id, part), name) == 0)
            return part;
    return TEMBRIC_ERR_NOT_FOUND;
}

/* The file at path in a new buffer (the caller frees it) and its length; NULL when it
 * cannot be read. */
static char *parts_read_file(const char *path, int *length)
{
    FILE *f = fopen(path, "rb");
    char *bytes = NULL;
    long n = -1;
    if (f && fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        bytes = (char *)malloc((size_t)n + 1);
        if (bytes && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
            free(bytes);
            bytes = NULL;
        }
    }
    if (f)
        fclose(f);
    *length = bytes ? (int)n : 0;
    return bytes;
}

/* Adds parts.json with its instruments, as the current track, and starts it. */
static int parts_load(tembric_engine *engine)
{
    const int id = tembric_add_track_from_path(engine, "parts.json");
    for (int k = 0; id >= 0 && k < tembric_get_num_assets(engine, id); ++k) {
        int length = 0;
        char *bytes = parts_read_file(tembric_get_asset_uri(engine, id, k), &length);
        const int r = bytes ? tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, k),
                                                     tembric_get_asset_type(engine, id, k), bytes, length)
                            : TEMBRIC_ERR_NOT_FOUND;
        free(bytes);
        if (r < 0)
            return r;
    }
    if (id < 0 || tembric_set_track(engine, id) < 0)
        return id < 0 ? id : TEMBRIC_ERR_NOT_FOUND;
    tembric_start(engine);
    return id;
}

/* Plays 6 seconds and asks for "battle" at 3 s (beat 6 at 120 BPM): the switch comes on the
 * bar line at beat 8 (4 s). Prints when the "/part" event of battle came and which part
 * played before and after; exits 1 when the part did not change on that bar. */
int main(void)
{
    static float left[PARTS_FRAMES], right[PARTS_FRAMES];
    float *planar[2] = {left, right};
    tembric_engine *engine = tembric_new();
    int id, battle, before = -1, after = -1;
    int64_t switch_beat = -1, part_time = -1;
    if (!engine)
        return 1;
    tembric_set_param_float(engine, -1, tembric_find_param(engine, -1, "sample_rate"), PARTS_RATE);
    tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "block_size"), PARTS_FRAMES);
    id = parts_load(engine);
    battle = id < 0 ? id : parts_find(engine, id, "part: battle");
    if (battle < 0) {
        fprintf(stderr, "parts.json did not load (run from docs/examples): %d\n", battle);
        tembric_free(engine);
        return 1;
    }
    for (int b = 0; b < 6 * PARTS_RATE / PARTS_FRAMES; ++b) {
        if (b == 3 * PARTS_RATE / PARTS_FRAMES) {
            before = tembric_get_current_part(engine, id);
            switch_beat = parts_switch_on_next_bar(engine, id, battle);
        }
        tembric_process(engine, -1);
        tembric_render_planar(engine, PARTS_FRAMES, 2, planar, PARTS_RATE);
        /* The "/part" event: "hiii", the part's number after the prefix. */
        const int n = tembric_event_poll_begin(engine);
        for (int k = 0; k < n; ++k) {
            int size = 0, address_len = 0, count = 0, decoded = 0;
            const char *bytes = tembric_event_poll(engine, 0, k, &size);
            const char *address = NULL, *letters = NULL;
            tembric_osc_value v[4];
            if (bytes &&
                tembric_osc_message_decode((const uint8_t *)bytes, size, &address, &address_len, &letters, &count, 4, v,
                                           &decoded) >= 0 &&
                address_len == 5 && memcmp(address, "/part", 5) == 0 && decoded == 4 && v[3].i == battle &&
                part_time < 0)
                part_time = tembric_evstruct_get_offset(tembric_event_poll_struct(engine, k));
        }
        tembric_event_poll_end(engine, n);
    }
    after = tembric_get_current_part(engine, id);
    printf("part %d until the bar at beat %lld; \"/part\" %d at %.3f s; part %d after\n", before,
           (long long)(switch_beat / 1000000), battle, (double)part_time / 1e6, after);
    tembric_free(engine);
    return before == 0 && after == battle && switch_beat == 8000000 && part_time == 4000000 ? 0 : 1;
}
