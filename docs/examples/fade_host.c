/* A track faded out and brought back: the game fades the level music out and stops it,
 * plays the menu music, then returns to the level. A fade's level stays with the track, so
 * the level music comes back with a fade to 1. Run it from the folder that holds
 * parts.json (the level), first_track.json (the menu) and their instruments. */
#include <stdio.h>
#include <stdlib.h>

#include "tembric.h"

#define FADE_RATE 48000
#define FADE_FRAMES 512

/* The whole file at path in a new buffer (the caller frees it) and its length; NULL when
 * the file cannot be read. */
static char *fade_read_file(const char *path, int *length)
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

/* Adds the document at path with every instrument it names. Its id, or a negative status. */
static int fade_load_track(tembric_engine *engine, const char *path)
{
    const int id = tembric_add_track_from_path(engine, path);
    for (int k = 0; id >= 0 && k < tembric_get_num_assets(engine, id); ++k) {
        int length = 0;
        char *bytes = fade_read_file(tembric_get_asset_uri(engine, id, k), &length);
        const int r = bytes ? tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, k),
                                                     tembric_get_asset_type(engine, id, k), bytes, length)
                            : TEMBRIC_ERR_NOT_FOUND;
        free(bytes);
        if (r < 0)
            return r;
    }
    return id;
}

/* Plays seconds of audio; the loudest sample of the last half second. */
static float fade_play(tembric_engine *engine, double seconds)
{
    static float left[FADE_FRAMES], right[FADE_FRAMES];
    float *planar[2] = {left, right};
    const int blocks = (int)(seconds * FADE_RATE / FADE_FRAMES);
    float peak = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        tembric_process(engine, -1);
        tembric_render_planar(engine, FADE_FRAMES, 2, planar, FADE_RATE);
        tembric_event_poll_end(engine, tembric_event_poll_begin(engine));
        for (int i = 0; b >= blocks - FADE_RATE / 2 / FADE_FRAMES && i < FADE_FRAMES; ++i) {
            const float s = left[i] < 0 ? -left[i] : left[i];
            peak = s > peak ? s : peak;
        }
    }
    return peak;
}

/* Makes track id the current track again and starts it. Its channels keep the level of its
 * last fade (a role change resets nothing): a fade to 1 now, at once, brings it back. The
 * fade reaches the renderer at the next process step, before the track's first notes sound;
 * it may as well come after tembric_start. */
static int fade_bring_back(tembric_engine *engine, int id)
{
    const int r = tembric_set_track(engine, id);
    if (r < 0)
        return r;
    tembric_track_fade(engine, 1.0f, 0, 0, false);
    tembric_start(engine);
    return 0;
}

/* The level music plays, fades out over a second and stops; the menu music plays; the level
 * music comes back, first as the game might forget it (silent), then with fade_bring_back.
 * Prints the level of each stretch; exits 1 when one is not what it should be. */
int main(void)
{
    float playing, faded, forgotten, back;
    tembric_engine *engine = tembric_new();
    int level, menu;
    if (!engine)
        return 1;
    tembric_set_param_float(engine, -1, tembric_find_param(engine, -1, "sample_rate"), FADE_RATE);
    tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "block_size"), FADE_FRAMES);
    level = fade_load_track(engine, "parts.json");
    menu = fade_load_track(engine, "first_track.json");
    if (level < 0 || menu < 0 || tembric_set_track(engine, level) < 0) {
        fprintf(stderr, "the examples did not load (run from docs/examples): %d %d\n", level, menu);
        tembric_free(engine);
        return 1;
    }
    tembric_start(engine);
    playing = fade_play(engine, 2.0);
    /* Fade out from now (time 0: at once) over a second, then stop. */
    tembric_track_fade(engine, 0.0f, 0, 1000000, true);
    faded = fade_play(engine, 2.0);
    tembric_set_track(engine, menu);
    tembric_start(engine);
    fade_play(engine, 2.0);
    /* Set again and started without a fade-in: the level of its last fade, 0, holds. */
    tembric_set_track(engine, level);
    tembric_start(engine);
    forgotten = fade_play(engine, 2.0);
    tembric_set_track(engine, menu);
    fade_bring_back(engine, level);
    back = fade_play(engine, 2.0);
    printf("playing %.2f, faded out %.2f, set again without a fade-in %.2f, brought back %.2f\n", playing, faded,
           forgotten, back);
    tembric_free(engine);
    return playing > 0.05f && faded == 0.0f && forgotten == 0.0f && back > 0.05f ? 0 : 1;
}
