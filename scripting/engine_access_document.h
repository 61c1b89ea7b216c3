// What the document and structure rows of R reach of the engine beyond the accessors of
// engine_access.h: the parsed document a track keeps, its performers, and the host
// functions for fades, parts, bars, states and snapshots. As with engine_access.h, the
// engine hands the table down when it makes an engine, since scripting cannot link
// against the layer above it.
//
// Threads: as the rows, on the engine's control side; the table itself takes no lock.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_DOCUMENT_H
#define TQ_SCRIPTING_ENGINE_ACCESS_DOCUMENT_H

#include <cjson/cJSON.h>

#include <cstdint>

struct tembric_engine;
struct tq_timeline_track;

struct tq_timeline_script_document_access {
    // The JSON tree the track's model keeps; NULL when it has no model or no tree.
    const cJSON *(*track_document)(const tq_timeline_track *track);
    // The index of the first performer whose name (id) equals the text; -1 when none.
    int (*find_performer_by_name)(const tq_timeline_track *track, const char *name);
    int (*find_performer_by_id)(const tq_timeline_track *track, const char *id);
    // The exported functions of the same names (tembric_track_fade, tembric_get_num_parts...).
    int (*track_fade)(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);
    int (*theme_fade)(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);
    int (*get_num_parts)(tembric_engine *engine, int id);
    const char *(*get_part_name)(tembric_engine *engine, int id, int part);
    int64_t (*get_part_offset)(tembric_engine *engine, int id, int part);
    int64_t (*get_part_duration)(tembric_engine *engine, int id, int part);
    int (*get_current_part)(tembric_engine *engine, int id);
    int (*get_num_bars)(tembric_engine *engine, int id);
    int64_t (*get_bar_offset)(tembric_engine *engine, int id, int bar);
    int64_t (*get_bar_duration)(tembric_engine *engine, int id, int bar);
    int (*get_current_bar)(tembric_engine *engine, int id);
    int (*get_num_states)(tembric_engine *engine, int id);
    int (*find_state)(tembric_engine *engine, int id, const char *name);
    int (*set_state)(tembric_engine *engine, int id, int state, double lag_multiplier);
    int (*get_num_snapshots)(tembric_engine *engine, int id);
    int (*find_snapshot)(tembric_engine *engine, int id, const char *name);
    int (*set_snapshot)(tembric_engine *engine, int id, int snapshot, double lag_multiplier);
};

// Called by the engine layer whenever it makes an engine (every call installs the same
// table); defined there.
void tq_timeline_script_install_document_access_(void);
// Keeps the table for the rows; access must stay valid for the process. NULL removes it.
void tq_timeline_script_set_document_access_(const tq_timeline_script_document_access *access);
// The installed table; NULL before any engine was made.
const tq_timeline_script_document_access *tq_timeline_script_document_access_(void);

#endif
