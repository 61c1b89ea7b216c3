// Reads arbitrary bytes as a track document, dumps whatever model results and releases it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/array.h"
#include "foundation/log.h"
#include "model/track_dump.h"
#include "model/track_model.h"
#include "model/track_reader.h"

static FILE *sink_stream()
{
    static FILE *stream = fopen("/dev/null", "w");
    return stream;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;

    tq_timeline_track_model model;
    if (tq_timeline_track_model_init(&model) == 0) {
        if (tq_timeline_track_model_read_string(&model, text) == 0) {
            if (FILE *stream = sink_stream())
                tq_timeline_track_model_debug_dump(&model, stream, 0);
            // A deep copy of the states and snapshots must stand on its own.
            tq_timeline_array states, snapshots;
            if (tq_timeline_array_init_copy(&states, 0, &model.states, 0, INT32_MAX) >= 0)
                tq_timeline_array_deinit(&states, 0);
            if (tq_timeline_array_init_copy(&snapshots, 0, &model.snapshots, 0, INT32_MAX) >= 0)
                tq_timeline_array_deinit(&snapshots, 0);
        }
        tq_timeline_track_model_deinit(&model);
    }
    free(text);
    return 0;
}
