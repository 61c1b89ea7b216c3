// Scheduled script calls: calls that wait for a quantised beat of their track's clock.
#include <cstring>

#include "engine/engine_internal.h"
#include "foundation/table.h"

void tembric_remove_scheduled_calls_(tembric_engine *engine, int track_id)
{
    tq_timeline_table *calls = &engine->scheduled_calls;
    // Removing invalidates the walk: find one, remove it, walk again. The table holds at
    // most one call per script name.
    for (;;) {
        tq_timeline_table_iter it;
        const char *key = nullptr;
        void *value = nullptr;
        bool found = false;
        for (bool ok = tq_timeline_table_iter_first(calls, &it, &key, &value); ok;
             ok = tq_timeline_table_iter_next(calls, &it, &key, &value)) {
            if (static_cast<const tembric_scheduled_call *>(value)->track_id == track_id) {
                found = true;
                break;
            }
        }
        if (!found || !key)
            return;
        char name[TQ_TIMELINE_TRACK_ID_SIZE * 8];
        snprintf(name, sizeof name, "%s", key);
        if (tq_timeline_table_del(calls, 0, name, (int)strlen(name)) <= 0)
            return;
    }
}
