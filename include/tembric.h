/*
 * tembric.h - the public interface of libtq_timeline, an interactive music engine.
 *
 * This is the only header a host needs. It compiles as C99 and as C++.
 *
 * Status codes: functions returning int give zero or more on success and a negative
 * status code on failure; tembric_string_error() turns a code into its message.
 *
 * Threads: every function documents which thread may call it. "Any thread" functions
 * keep no engine state and may run concurrently with everything else.
 */
#ifndef TEMBRIC_H
#define TEMBRIC_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TEMBRIC_BUILDING_LIBRARY)
#define TEMBRIC_API __attribute__((visibility("default")))
#else
#define TEMBRIC_API
#endif

/* Status codes returned by the engine's functions. */
#define TEMBRIC_ERR_GENERIC (-1)
#define TEMBRIC_ERR_OUT_OF_MEMORY (-2)
#define TEMBRIC_ERR_NOT_FOUND (-3)
#define TEMBRIC_ERR_OVERFLOW (-4)
#define TEMBRIC_ERR_DUPLICATE (-5)
#define TEMBRIC_ERR_BUSY (-6)
#define TEMBRIC_ERR_UNSUPPORTED (-7)
#define TEMBRIC_ERR_FULL (-8)
#define TEMBRIC_ERR_NOT_ENABLED (-9)
#define TEMBRIC_ERR_UNDERFLOW (-10)
#define TEMBRIC_ERR_INVALID_VALUE (-20)
#define TEMBRIC_ERR_VALUE_TYPE (-21)
#define TEMBRIC_ERR_CONVERSION (-22)
#define TEMBRIC_ERR_INVALID_ID (-30)
#define TEMBRIC_ERR_INVALID_IO (-31)
#define TEMBRIC_ERR_SERIALIZER (-40)
#define TEMBRIC_ERR_OSC_SIZE (-50)
#define TEMBRIC_ERR_OSC_TYPE (-51)
#define TEMBRIC_ERR_OSC_TYPETAG (-52)
#define TEMBRIC_ERR_OSC_ADDRESS (-53)
#define TEMBRIC_ERR_OSC_VALUE_OVERFLOW (-54)
#define TEMBRIC_ERR_OSC_UNHANDLED (-55)
#define TEMBRIC_ERR_OSC_VALUES (-56)
#define TEMBRIC_ERR_SCRIPT (-60)
#define TEMBRIC_ERR_BUG (-666)

/* Log levels for tembric_set_log_level(). */
#define TEMBRIC_LOG_NONE 0
#define TEMBRIC_LOG_CRITICAL 1
#define TEMBRIC_LOG_ERROR 2
#define TEMBRIC_LOG_WARNING 3
#define TEMBRIC_LOG_INFO 4
#define TEMBRIC_LOG_DEBUG 5

/*
 * Receives one finished log line (NUL-terminated, valid only during the call) and its
 * length in characters. It is called on whichever thread logs, the audio thread included,
 * so it must be safe to call from several threads at once. Its result is passed back to
 * the logging code unchanged.
 */
typedef int (*tembric_log_callback)(const char *line, int length);

/* ---- Library information. None of these needs an engine. ---- */

/*
 * The message of a status code ("Busy" for -6); "Unknown" for a code without one,
 * zero, positive values and -9 included. Never NULL; the text is static.
 * Thread: any.
 */
TEMBRIC_API const char *tembric_string_error(int code);

/*
 * Routes every log line of the library to callback; NULL restores standard output.
 * Thread: any; a line being formatted at that moment may still use the old setting.
 */
TEMBRIC_API void tembric_set_log_callback(tembric_log_callback callback);

/*
 * Sets the log threshold: 0 none, 1 critical, 2 error, 3 warning, 4 info (default),
 * 5 debug. A line is emitted when its level is at or below the threshold; the value is
 * stored as given (any value above 5 emits everything).
 * Thread: any, as tembric_set_log_callback.
 */
TEMBRIC_API void tembric_set_log_level(int level);

/* The library version, "0.1.0". Static text. Thread: any. */
TEMBRIC_API const char *tembric_get_version(void);

/* The 40-character hexadecimal source revision fixed at build time. Thread: any. */
TEMBRIC_API const char *tembric_get_git_revision(void);

/* The build type, "Release". Thread: any. */
TEMBRIC_API const char *tembric_get_build_type(void);

/* The script language runtime the engine embeds, "luajit-v2.1". Thread: any. */
TEMBRIC_API const char *tembric_get_script_support(void);

/* The number of attribution texts, 5. Thread: any. */
TEMBRIC_API int tembric_get_num_licenses(void);

/*
 * The name of attribution text index ("LICENSE", "LICENSE.cjson", "LICENSE.sfizz",
 * "LICENSE.libsamplerate", "LICENSE.fverb"); NULL when index is not in 0..4.
 * Thread: any.
 */
TEMBRIC_API const char *tembric_get_license_name(int index);

/* The whole text of attribution text index; NULL when index is not in 0..4. Thread: any. */
TEMBRIC_API const char *tembric_get_license_text(int index);

/* ---- The engine ---- */

/*
 * The engine: 128 track slots, the current track and theme, the script state, the engine
 * clock and the event queues between host, control loop and audio loop. Opaque to hosts.
 *
 * Threads: one control thread calls the engine's functions (tracks, parameters, controls,
 * process); one audio thread calls the render functions. A function says where it differs.
 * Track ids: a track's id is given once when it is added; it stays valid while the track
 * is loaded. A stale or negative id is refused with -3 (TEMBRIC_ERR_NOT_FOUND).
 */
typedef struct tembric_engine tembric_engine;

/*
 * A new engine with sample rate 44100, block size 2048 and a lookahead of 100,000
 * microseconds; NULL when memory runs out (logged). No thread is started.
 * Thread: any; the engine then belongs to the caller's control thread.
 */
TEMBRIC_API tembric_engine *tembric_new(void);

/* Frees the engine with every track in it. NULL does nothing. Thread: control. */
TEMBRIC_API void tembric_free(tembric_engine *engine);

/*
 * Stops and rewinds every track and empties the engine's event queues (scheduled script
 * calls stay). NULL does nothing. Thread: control; a render call meanwhile returns -6.
 */
TEMBRIC_API void tembric_reset(tembric_engine *engine);

/*
 * Stops and rewinds one track. 0; -3 when id names no loaded track.
 * Thread: control; a render call meanwhile returns -6.
 */
TEMBRIC_API int tembric_reset_track(tembric_engine *engine, int id);

/* Starts the current track and the current theme. NULL does nothing. Thread: control. */
TEMBRIC_API void tembric_start(tembric_engine *engine);

/*
 * Makes track id the current track (tembric_set_track) or the current theme
 * (tembric_set_theme), stopping the track that held the role before; the new one is left
 * stopped until started. 0; -3 for an invalid id (the previous holder is stopped all the
 * same); -30 when the track already holds the other role; -20 for a NULL engine.
 * Thread: control; a render call meanwhile returns -6.
 */
TEMBRIC_API int tembric_set_track(tembric_engine *engine, int id);
TEMBRIC_API int tembric_set_theme(tembric_engine *engine, int id);

/*
 * Stops the current track (theme) and leaves the role empty; its scheduled script calls
 * are dropped. 0; -3 when the role is empty; -20 for a NULL engine. Thread: control.
 */
TEMBRIC_API int tembric_unset_track(tembric_engine *engine);
TEMBRIC_API int tembric_unset_theme(tembric_engine *engine);

/* ---- Tracks ---- */

/*
 * Loads a track document (NUL-terminated JSON text, or the file at path read whole) into a
 * free slot. The new track's id (0 or more; ids are not reused until the counter wraps past
 * the largest int); -8 when 128 tracks are loaded; the reader's status for a document that
 * does not read (-20 and the like; -3 or -31 for a file that cannot be read); -20 for a NULL
 * engine, text or path. The track's scripts are loaded and its script sinks and controls
 * made ready; a script or control that fails is logged and the track is added all the same.
 * Thread: control.
 */
TEMBRIC_API int tembric_add_track_from_string(tembric_engine *engine, const char *text);
TEMBRIC_API int tembric_add_track_from_path(tembric_engine *engine, const char *path);

/*
 * Replaces the scripts, controls, states and snapshots of track id with those of a new
 * document (lanes, events, audio graph and assets stay). 0; -3 invalid id; the reader's
 * status; a script load or control failure (the track's own document is then loaded back).
 * Thread: control; a render call meanwhile returns -6.
 */
TEMBRIC_API int tembric_track_update(tembric_engine *engine, int id, const char *text);

/* The number of loaded tracks; -20 for a NULL engine. Thread: control. */
TEMBRIC_API int tembric_get_num_tracks(tembric_engine *engine);

/*
 * Stops and frees track id (leaving its role first). 0; -3 invalid id; -20 NULL engine.
 * Thread: control.
 */
TEMBRIC_API int tembric_remove_track(tembric_engine *engine, int id);

/* The number of assets (media items) of track id; -3 for an invalid id. Thread: control. */
TEMBRIC_API int tembric_get_num_assets(tembric_engine *engine, int id);
/*
 * The id, uri and type ("unknown", "sfz" or "audio") of asset index of track id; "" for an
 * invalid id or index. The text lives as long as the track. Thread: control.
 */
TEMBRIC_API const char *tembric_get_asset_id(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_asset_uri(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_asset_type(tembric_engine *engine, int id, int index);

/*
 * Delivers the bytes of asset asset_id (an SFZ text, or an audio file) to track id; the
 * plugins that use it load it. 0 or the loader's status; -1 for an invalid track id; -3 for
 * an asset the track does not have; -21 when type is not the asset's type name; -20 for a
 * NULL engine, a negative length or NULL data with a positive length. Thread: control.
 */
TEMBRIC_API int tembric_set_asset_data(tembric_engine *engine, int id, const char *asset_id, const char *type,
                                       const void *data, int length);

/*
 * Reads a document and writes its metadata (JSON: title, artists, duration, time, bpm)
 * into buffer, at most size - 1 characters and a NUL. The full length of the JSON text (with
 * size 0 or a NULL buffer nothing is written); the reader's status for a document that does
 * not read; -20 for a NULL text or a NULL buffer with a positive size. Thread: any.
 */
TEMBRIC_API int tembric_get_metadata_from_string(const char *text, char *buffer, int size);

/* The id of the current track (theme); -3 when none or for a NULL engine. Thread: control. */
TEMBRIC_API int tembric_get_track(tembric_engine *engine);
TEMBRIC_API int tembric_get_theme(tembric_engine *engine);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRIC_H */
