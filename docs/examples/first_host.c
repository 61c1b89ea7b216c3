/* The host side of first_track.json: load the document, hand over its instruments, play
 * it block by block, start the stinger on the next beat and turn the control. Run it from
 * the folder that holds the document, its instruments and its script. */
#include <stdio.h>
#include <stdlib.h>

#include "tembric.h"

/* The whole file at path in a new buffer (the caller frees it) and its length; NULL when
 * the file cannot be read. */
static char *first_read_file(const char *path, int *length)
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

/* Adds the document at path and delivers every asset it names, read from the file its uri
 * names. The new track's id, or a negative status. */
static int first_load_track(tembric_engine *engine, const char *path)
{
    const int id = tembric_add_track_from_path(engine, path);
    if (id < 0)
        return id;
    for (int k = 0; k < tembric_get_num_assets(engine, id); ++k) {
        int length = 0;
        char *bytes = first_read_file(tembric_get_asset_uri(engine, id, k), &length);
        const int r = bytes ? tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, k),
                                                     tembric_get_asset_type(engine, id, k), bytes, length)
                            : TEMBRIC_ERR_NOT_FOUND;
        free(bytes);
        if (r < 0) {
            tembric_remove_track(engine, id);
            return r;
        }
    }
    return id;
}

/* One block: the control step (normally on the host's control thread), then the render
 * (normally on its audio thread). A negative time lets the engine take the time of the
 * frames rendered so far. */
static int first_play_block(tembric_engine *engine, float *left, float *right, int frames, double rate)
{
    float *planar[2] = {left, right};
    tembric_process(engine, -1);
    return tembric_render_planar(engine, frames, 2, planar, rate);
}

/* Starts stinger 0 on the track's next beat. */
static int first_hit(tembric_engine *engine, int id)
{
    const int64_t beat = tembric_get_next_quant_beat(engine, id, 1000000, 0);
    return tembric_stinger_start(engine, id, 0, beat, 0);
}

/* Turns the "intensity" control; the track reaches the value through the control's lag. */
static int first_set_intensity(tembric_engine *engine, int id, double value)
{
    const int control = tembric_find_control(engine, id, "intensity");
    return control < 0 ? control : tembric_set_control_value(engine, id, control, value);
}

/* A new engine playing first_track.json: 48 kHz, blocks of 512 frames. The track's id in
 * *id; NULL when the track cannot be loaded. */
static tembric_engine *first_start(int *id)
{
    tembric_engine *engine = tembric_new();
    if (!engine)
        return NULL;
    tembric_set_param_float(engine, -1, tembric_find_param(engine, -1, "sample_rate"), 48000.0);
    tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "block_size"), 512);
    *id = first_load_track(engine, "first_track.json");
    if (*id < 0 || tembric_set_track(engine, *id) < 0) {
        tembric_free(engine);
        return NULL;
    }
    tembric_start(engine);
    return engine;
}

/* Plays 12 seconds: the stinger on the beat after 2 s, the control turned to 0 at 5 s.
 * Prints the loudest sample with the whole band (before 5 s) and with the drums alone (from
 * 8 s), and the lead channel's gain at the end; exits 1 when the track did not load or a
 * level is not what the walk-through promises. */
int main(void)
{
    enum { RATE = 48000, FRAMES = 512 };
    static float left[FRAMES], right[FRAMES];
    float band = 0.0f, drums = 0.0f;
    double lead = -1.0;
    int id = -1;
    tembric_engine *engine = first_start(&id);
    if (!engine) {
        fprintf(stderr, "first_track.json did not load: run from docs/examples\n");
        return 1;
    }
    for (int b = 0; b < 12 * RATE / FRAMES; ++b) {
        if (b == 2 * RATE / FRAMES)
            first_hit(engine, id);
        if (b == 5 * RATE / FRAMES)
            first_set_intensity(engine, id, 0.0);
        if (first_play_block(engine, left, right, FRAMES, RATE) < 0)
            break;
        for (int i = 0; i < FRAMES; ++i) {
            const float s = left[i] < 0 ? -left[i] : left[i];
            if (b < 5 * RATE / FRAMES && s > band)
                band = s;
            if (b >= 8 * RATE / FRAMES && s > drums)
                drums = s;
        }
    }
    tembric_get_channel_amp(engine, id, 0, &lead);
    printf("peak %.2f with the band, %.2f with the drums alone; lead gain %.2f\n", band, drums, lead);
    tembric_free(engine);
    return band > 0.05f && band < 1.0f && drums > 0.01f && lead == 0.0 ? 0 : 1;
}
