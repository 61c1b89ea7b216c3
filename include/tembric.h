/*
 * tembric.h - the public interface of libtq_timeline, an interactive music engine.
 *
 * This is the only header a host needs, and everything the library publishes: it exports
 * exactly the tembric_ functions declared here. No other header, record or symbol of the
 * library is part of its interface. It compiles as C99 and as C++.
 *
 * Status codes: functions returning int give zero or more on success and a negative
 * status code on failure; tembric_string_error() turns a code into its message.
 *
 * Threads. The engine starts no thread of its own; it runs on the threads that call it.
 * After "Thread:" every function names which of these may call it, with the locks it takes
 * or the conditions it needs:
 *   any thread          any thread, concurrently with every other call within the conditions
 *                       the function states. It keeps no engine state, or guards what it
 *                       touches itself.
 *   the control thread  the thread that drives an engine: tracks, roles, parameters,
 *                       controls, fades and tembric_process. The host chooses it; its calls
 *                       never overlap one another. Scripts run only here, inside them.
 *   the audio thread    the thread that renders (tembric_render_planar and
 *                       tembric_render_interleaved), usually the host's audio callback, one
 *                       call at a time. It runs concurrently with the control thread and
 *                       never waits for it.
 *   the polling thread  the one thread at a time that reads the engine's outgoing events
 *                       (tembric_event_poll_begin to tembric_event_poll_end). It runs
 *                       concurrently with the other two, and may be the control thread.
 * One thread may play several parts (a simple host processes and renders on one thread).
 * No call on an engine may run during or after its tembric_free.
 *
 * Locks. An engine has two mutexes. The process lock guards the timeline state: the
 * tracks' clocks, lanes and queues, the roles, and the events on their way to the renderer
 * and to the host. The audio lock guards what rendering reads. The control thread takes
 * them blocking, the process lock first where it takes both. The audio thread only tries
 * the audio lock: while the control thread holds it (a reset, a role change, a track update
 * or removal) a render call returns TEMBRIC_ERR_BUSY with the buffers untouched.
 * Besides these, each track has a push lock (pushes into its timeline), its audio graph a
 * graph lock (held while the graph's rate, block size or delay change and while an asset
 * delivery swaps in what it loaded; the render only tries it), and each control its own
 * lock (its values). All of them are recursive, so the script functions that call back
 * into the engine during tembric_process do not deadlock. The polling thread takes no lock,
 * and neither does a push of an event for the engine itself (id < 0): that queue accepts
 * one producer at a time.
 *
 * Scripts. A track's Lua scripts run jailed and bounded, so that no document can crash,
 * stall or exhaust the host: one call into a script may spend 40 million steps (a step is
 * about a Lua instruction's time, so about 100 ms; loading a script twice that) and never
 * more than 250 ms of the thread's processor time; native work such as pattern matching and
 * what a script allocates count against the same budget at the rate their time costs. All
 * calls of one tembric_process share a budget of one and a half calls' worth and 400 ms. So
 * do all the hooks that any other single call reaches (tembric_start, tembric_reset,
 * tembric_reset_track, tembric_set_track, tembric_set_theme, tembric_unset_track,
 * tembric_unset_theme, tembric_remove_track, and the parameter setters, a track's "status"
 * above all): the on_reset of every script sink a start or reset reaches and the on_event a
 * stop's "/alloff" reaches, however many tracks and sinks; the hooks it has no budget left
 * for are not called, and one WARNING line names the call and counts them. The
 * scripts of one track may hold 64 MiB, and all scripts of an engine 512 MiB. Native
 * functions that call back into Lua may nest only as deep as a small part of the calling
 * thread's stack allows, so a thread with a 256 KB stack is enough. Exceeding a limit is
 * a Lua error in that script, logged; a function that runs out of time three calls in a
 * row is switched off with one ERROR line, and the track plays on without it.
 *
 * Reference (in the source tree's docs/ folder):
 *   docs/track-format.md  the JSON track document: every member, its type, unit and effect
 *   docs/scripting.md     Lua scripts: their hooks, the function table R, the limits
 *   docs/events.md        the OSC addresses a host pushes and polls
 *
 * Building a host against an installed library: pkg-config --cflags --libs tembric, or in
 * CMake find_package(tembric) and target_link_libraries(host PRIVATE tembric::tembric).
 */
#ifndef TEMBRIC_H
#define TEMBRIC_H

#include <stdbool.h>
#include <stdint.h>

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
 * The message of a status code ("Busy" for TEMBRIC_ERR_BUSY); "Unknown" for a code without
 * one, zero, positive values and TEMBRIC_ERR_NOT_ENABLED included. Never NULL; the text is
 * static.
 * Thread: any thread.
 */
TEMBRIC_API const char *tembric_string_error(int code);

/*
 * Routes every log line of the library to callback; NULL restores standard output.
 * A message that can come once per event is not repeated without end: at the levels from
 * critical to info, a place in the library logs a text once per process step (or per second
 * where no step comes) and counts its repeats, logs at most 100 lines a second, and then says
 * how many it left out in one line, "Lines left out of the log from here in the last <s> s:
 * <n>". Debug lines are never counted. A new callback hears every text afresh.
 * Thread: any thread; a line being formatted at that moment may still use the old setting.
 */
TEMBRIC_API void tembric_set_log_callback(tembric_log_callback callback);

/*
 * Sets the log threshold: 0 none, 1 critical, 2 error, 3 warning, 4 info (default),
 * 5 debug. A line is emitted when its level is at or below the threshold; the value is
 * stored as given (any value above 5 emits everything).
 * Thread: any thread, as tembric_set_log_callback.
 */
TEMBRIC_API void tembric_set_log_level(int level);

/* The library version, "0.1.0". Static text. Thread: any thread. */
TEMBRIC_API const char *tembric_get_version(void);

/* The 40-character hexadecimal source revision fixed at build time. Thread: any thread. */
TEMBRIC_API const char *tembric_get_git_revision(void);

/* The build type, "Release". Thread: any thread. */
TEMBRIC_API const char *tembric_get_build_type(void);

/* The script language runtime the engine embeds, "luajit-v2.1". Thread: any thread. */
TEMBRIC_API const char *tembric_get_script_support(void);

/* The number of attribution texts, 5. Thread: any thread. */
TEMBRIC_API int tembric_get_num_licenses(void);

/*
 * The name of attribution text index ("LICENSE", "LICENSE.cjson", "LICENSE.sfizz",
 * "LICENSE.libsamplerate", "LICENSE.fverb"); NULL when index is not in 0..4.
 * Thread: any thread.
 */
TEMBRIC_API const char *tembric_get_license_name(int index);

/*
 * The whole text of attribution text index; NULL when index is not in 0..4.
 * Thread: any thread.
 */
TEMBRIC_API const char *tembric_get_license_text(int index);

/* ---- The engine ---- */

/*
 * The engine: 128 track slots, the current track and theme, the script state, the engine
 * clock and the event queues between host, control loop and audio loop. Opaque to hosts.
 *
 * Track ids: a track's id is given once when it is added; it stays valid while the track
 * is loaded. A stale or negative id is refused with TEMBRIC_ERR_NOT_FOUND.
 */
typedef struct tembric_engine tembric_engine;

/*
 * A new engine with sample rate 44100, block size 2048 and a lookahead of 100,000
 * microseconds; NULL when memory runs out (logged). No thread is started.
 * Thread: any thread; the thread that then drives the engine is its control thread.
 */
TEMBRIC_API tembric_engine *tembric_new(void);

/*
 * Frees the engine with every track in it. NULL does nothing.
 * Thread: the control thread, while no other call on the engine runs (render and poll
 * included); none may follow.
 */
TEMBRIC_API void tembric_free(tembric_engine *engine);

/*
 * Stops and rewinds every track and empties the engine's event queues (scheduled script
 * calls stay). Nothing that played goes on sounding: the notes that sound are released
 * within 20 ms (over their own release when it is shorter) and none is held, reverb tails
 * are emptied, file players stop and rewind, a paused track's notes end at once, and
 * what a track's "audio_delay" held is dropped. In
 * every track's audio graph, with or without a role, each mixer channel and the master get
 * back their amp as the document gives it (any fade, amp envelope or amp set since is
 * undone) and their buffers are cleared. Their mute, phase invert and send levels, every
 * plugin setting, and the track's "audio_delay", stay as they are, whoever set them.
 * NULL does nothing.
 * Thread: the control thread, while no push for the engine (id < 0) runs; takes the process
 * lock, then the audio lock (a render call meanwhile returns TEMBRIC_ERR_BUSY), and each
 * track's push lock.
 */
TEMBRIC_API void tembric_reset(tembric_engine *engine);

/*
 * Stops and rewinds one track, its audio graph as tembric_reset leaves it. 0;
 * TEMBRIC_ERR_NOT_FOUND when id names no loaded track.
 * Thread: the control thread; takes the process lock, then the audio lock (a render call
 * meanwhile returns TEMBRIC_ERR_BUSY), and the track's push lock.
 */
TEMBRIC_API int tembric_reset_track(tembric_engine *engine, int id);

/*
 * Starts the current track and the current theme. NULL does nothing.
 * Thread: the control thread; takes the process lock and each started track's push lock.
 */
TEMBRIC_API void tembric_start(tembric_engine *engine);

/*
 * Makes track id the current track (tembric_set_track) or the current theme
 * (tembric_set_theme); the new holder is left stopped until started, and whatever its graph
 * still sounded from an earlier role ends at once. The holder that leaves is stopped (its
 * "/track/stopped" or "/theme/stopped" notice, as any stop) and heard for one more rendered
 * block, faded from its role's gain to silence: that block ends its sound, nothing of it
 * rings on (the all-off of its stop is not applied to a track that no longer holds the
 * role). A paused holder is silent and stays silent, that block included.
 * A role change resets no level: a track keeps its channels' amps (a fade's level
 * included), mutes and send levels from one role to the next; "track_gain" and
 * "theme_gain" belong to the roles. A track faded out (tembric_track_fade with stop) and set
 * again later plays at the level of that fade, silent, until it is faded in (a fade to 1
 * before or after tembric_start) or reset (tembric_reset_track); docs/events.md shows how.
 * The audio lock is held only while the roles change hands. 0; TEMBRIC_ERR_NOT_FOUND for an
 * invalid id (the previous holder is stopped all the same); TEMBRIC_ERR_INVALID_ID when the
 * track already holds the other role; TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread; takes the process lock, then the audio lock (a render call
 * meanwhile returns TEMBRIC_ERR_BUSY).
 */
TEMBRIC_API int tembric_set_track(tembric_engine *engine, int id);
TEMBRIC_API int tembric_set_theme(tembric_engine *engine, int id);

/*
 * Stops the current track (theme) and leaves the role empty; its scheduled script calls
 * are dropped. The track ends as one that leaves its role to another (tembric_set_track):
 * one more block fading out, none for a paused track, and its levels kept. 0; TEMBRIC_ERR_NOT_FOUND when the role is empty; TEMBRIC_ERR_INVALID_VALUE for
 * a NULL engine.
 * Thread: the control thread; takes the process lock, then the audio lock (a render call
 * meanwhile returns TEMBRIC_ERR_BUSY).
 */
TEMBRIC_API int tembric_unset_track(tembric_engine *engine);
TEMBRIC_API int tembric_unset_theme(tembric_engine *engine);

/* ---- Tracks ---- */

/*
 * Loads a track document (NUL-terminated JSON text, or the file at path read whole) into a
 * free slot. The new track's id (0 or more; ids are not reused until the counter wraps past
 * the largest int); TEMBRIC_ERR_FULL when 128 tracks are loaded; the reader's status for a
 * document that does not read (TEMBRIC_ERR_INVALID_VALUE and the like; TEMBRIC_ERR_NOT_FOUND
 * or TEMBRIC_ERR_INVALID_IO for a file that cannot be read); TEMBRIC_ERR_INVALID_VALUE for a
 * NULL engine, text or path. The track's scripts are loaded and its script sinks and controls
 * made ready; a script or control that fails is logged and the track is added all the same.
 * Thread: the control thread; takes the process lock (the scripts load and run under it).
 */
TEMBRIC_API int tembric_add_track_from_string(tembric_engine *engine, const char *text);
TEMBRIC_API int tembric_add_track_from_path(tembric_engine *engine, const char *path);

/*
 * Replaces the scripts, controls, states and snapshots of track id with those of a new
 * document (lanes, events, audio graph and assets stay). 0; TEMBRIC_ERR_NOT_FOUND for an
 * invalid id; the reader's status; a script load or control failure (the track's own document
 * is then loaded back).
 * Thread: the control thread; takes the process lock, then the audio lock (a render call
 * meanwhile returns TEMBRIC_ERR_BUSY).
 */
TEMBRIC_API int tembric_track_update(tembric_engine *engine, int id, const char *text);

/*
 * The number of loaded tracks; TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread.
 */
TEMBRIC_API int tembric_get_num_tracks(tembric_engine *engine);

/*
 * Stops and frees track id (leaving its role first). The keys of R.globals that the track's
 * scripts created are cleared and their memory is freed. 0; TEMBRIC_ERR_NOT_FOUND for an
 * invalid id; TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread; takes the process lock, then the audio lock (a render call
 * meanwhile returns TEMBRIC_ERR_BUSY).
 */
TEMBRIC_API int tembric_remove_track(tembric_engine *engine, int id);

/*
 * The number of assets (media items) of track id; TEMBRIC_ERR_NOT_FOUND for an invalid id.
 * Thread: the control thread.
 */
TEMBRIC_API int tembric_get_num_assets(tembric_engine *engine, int id);
/*
 * The id, uri and type ("unknown", "sfz" or "audio") of asset index of track id; "" for an
 * invalid id or index. The text lives as long as the track. Thread: the control thread.
 */
TEMBRIC_API const char *tembric_get_asset_id(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_asset_uri(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_asset_type(tembric_engine *engine, int id, int index);

/*
 * Delivers the bytes of asset asset_id (an SFZ text, or an audio file) to track id; the
 * plugins that use it load it. 0 or the loader's status; TEMBRIC_ERR_GENERIC for an invalid
 * track id; TEMBRIC_ERR_NOT_FOUND for an asset the track does not have; TEMBRIC_ERR_VALUE_TYPE
 * when type is not the asset's type name; TEMBRIC_ERR_INVALID_VALUE for a NULL engine, a
 * negative length or NULL data with a positive length.
 * Thread: the control thread; takes the track's graph lock while it swaps in what it loaded
 * (a render meanwhile leaves that track silent for the block and returns TEMBRIC_ERR_BUSY).
 */
TEMBRIC_API int tembric_set_asset_data(tembric_engine *engine, int id, const char *asset_id, const char *type,
                                       const void *data, int length);

/*
 * Reads a document and writes its metadata (JSON: title, artists, duration, time, bpm)
 * into buffer, at most size - 1 characters and a NUL. The full length of the JSON text (with
 * size 0 or a NULL buffer nothing is written); the reader's status for a document that does
 * not read; TEMBRIC_ERR_INVALID_VALUE for a NULL text or a NULL buffer with a positive size.
 * Thread: any thread.
 */
TEMBRIC_API int tembric_get_metadata_from_string(const char *text, char *buffer, int size);

/*
 * The id of the current track (theme); TEMBRIC_ERR_NOT_FOUND when none or for a NULL engine.
 * Thread: the control thread.
 */
TEMBRIC_API int tembric_get_track(tembric_engine *engine);
TEMBRIC_API int tembric_get_theme(tembric_engine *engine);

/* ---- Events ---- */

/* Event types (tembric_evstruct_get_type). */
#define TEMBRIC_EVENT_TYPE_NONE 0
#define TEMBRIC_EVENT_TYPE_OSC 1
#define TEMBRIC_EVENT_TYPE_LOGIC 2
#define TEMBRIC_EVENT_TYPE_SEQUENCE 3

/*
 * An event record as the engine delivers it: offset in engine microseconds, duration in
 * microbeats of the track that made it, the lane and sink it left, -1 as output index,
 * its priority, and 1 in is_theme when the current theme made it. The payload belongs to
 * the engine. Read it through the getters below or by field.
 */
typedef struct tembric_event {
    uint32_t type;
    int64_t offset;
    int64_t duration;
    const void *payload;
    int32_t lane_index;
    int32_t sink_index;
    int32_t output_index;
    int32_t priority;
    uint8_t is_theme;
} tembric_event;

/*
 * Sends an OSC message (size bytes at data) with a time. For id < 0 the message is for
 * the engine, at time microseconds of the engine clock; only "/status" ("tr" or "th" and a
 * status) is acted on, by the next process step. For id >= 0 it goes into track id's
 * timeline at time microbeats of the track.
 * Result: size (engine) or the track's push result; TEMBRIC_ERR_FULL when the engine's input
 * queue is full (logged); the OSC decoder's status (TEMBRIC_ERR_OSC_SIZE to
 * TEMBRIC_ERR_OSC_VALUES) for bytes that are no OSC message (logged, nothing queued);
 * TEMBRIC_ERR_NOT_FOUND for an id that names no loaded track; TEMBRIC_ERR_INVALID_VALUE for a
 * NULL engine, NULL data or a negative size.
 * Thread: for id < 0 any thread, one at a time and not during tembric_reset (the engine's
 * input queue has a single producer and takes no lock); for id >= 0 any thread, while the
 * track stays loaded (takes the track's push lock).
 */
TEMBRIC_API int tembric_event_push(tembric_engine *engine, int id, int64_t time, const char *data, int size);

/*
 * Opens a poll span over the engine's outgoing events: the number readable now (0 or
 * more); TEMBRIC_ERR_INVALID_VALUE for a NULL engine. The events stay readable by index until
 * tembric_event_poll_end releases them; a tembric_reset meanwhile keeps them valid.
 * Thread: the polling thread; it takes no lock.
 */
TEMBRIC_API int tembric_event_poll_begin(tembric_engine *engine);

/*
 * The OSC bytes of readable event index and their count in *size (when size is not NULL).
 * NULL when index is negative or not below the count of tembric_event_poll_begin, when
 * the event is not an OSC event or has no payload, when no span is open, or when filter
 * rejects it: filter 0 accepts only the current track's events (is_theme 0), filter 1
 * only the theme's, any other value all. Valid until tembric_event_poll_end.
 * Thread: the polling thread.
 */
TEMBRIC_API const char *tembric_event_poll(tembric_engine *engine, int filter, int index, int *size);

/*
 * The record of readable event index; NULL as tembric_event_poll (no filter). Valid until
 * tembric_event_poll_end. Thread: the polling thread.
 */
TEMBRIC_API const tembric_event *tembric_event_poll_struct(tembric_engine *engine, int index);

/*
 * Closes the span, releasing the first n readable events (at most as many as
 * tembric_event_poll_begin reported; the rest stay for the next span). The number
 * released; 0 without an open span or for n <= 0; TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the polling thread.
 */
TEMBRIC_API int tembric_event_poll_end(tembric_engine *engine, int n);

/*
 * The fields of an event record. A NULL record gives 0 (the type NONE), -1 for the three
 * indexes, and false. Thread: any thread.
 */
TEMBRIC_API uint32_t tembric_evstruct_get_type(const tembric_event *event);
TEMBRIC_API int64_t tembric_evstruct_get_offset(const tembric_event *event);
TEMBRIC_API int64_t tembric_evstruct_get_duration(const tembric_event *event);
TEMBRIC_API int32_t tembric_evstruct_get_lane_index(const tembric_event *event);
TEMBRIC_API int32_t tembric_evstruct_get_sink_index(const tembric_event *event);
TEMBRIC_API int32_t tembric_evstruct_get_output_index(const tembric_event *event);
TEMBRIC_API int32_t tembric_evstruct_get_priority(const tembric_event *event);
TEMBRIC_API bool tembric_evstruct_get_is_theme(const tembric_event *event);

/* ---- Parameters of the engine and of tracks ---- */

/* Parameter types (tembric_get_param_type). */
#define TEMBRIC_PARAM_TYPE_BOOL 0
#define TEMBRIC_PARAM_TYPE_INT 1
#define TEMBRIC_PARAM_TYPE_FLOAT 2
#define TEMBRIC_PARAM_TYPE_STRING 3
#define TEMBRIC_PARAM_TYPE_TRIG 4

/*
 * A negative id names the engine (sample_rate, block_size, current_time, track_gain,
 * theme_gain, current_track, current_theme, lookahead, skip); any other id names a loaded
 * track. Every function returns what the parameter itself returns: 0 or more on success;
 * TEMBRIC_ERR_NOT_FOUND for an index that names no parameter; TEMBRIC_ERR_VALUE_TYPE for the
 * wrong kind of parameter (a trig read as a value, a value fired); TEMBRIC_ERR_CONVERSION for
 * text that is not a number; TEMBRIC_ERR_UNSUPPORTED for a read-only or write-only parameter.
 * Further: TEMBRIC_ERR_NOT_FOUND for an id that names no loaded track and
 * TEMBRIC_ERR_INVALID_VALUE for a NULL engine (the name getter gives "" for both).
 * Thread: the control thread. The locks are the parameter's own: a track's "status" takes
 * the process lock to start (with the track's push lock) or stop it; "current_track" and
 * "current_theme" those of tembric_set_track; "lookahead" the audio lock; "sample_rate",
 * "block_size" and a track's "audio_delay" the graph lock of each graph they change; the
 * others none ("track_gain" and "theme_gain" are read by the render without a lock).
 */
TEMBRIC_API int tembric_get_num_params(tembric_engine *engine, int id);
/* The type of parameter index (TEMBRIC_PARAM_TYPE_...). */
TEMBRIC_API int tembric_get_param_type(tembric_engine *engine, int id, int index);
/* The name of parameter index; NULL for an index that names no parameter. Static text. */
TEMBRIC_API const char *tembric_get_param_name(tembric_engine *engine, int id, int index);
/*
 * The index of the parameter named name (at most 1024 characters compared);
 * TEMBRIC_ERR_INVALID_VALUE for NULL.
 */
TEMBRIC_API int tembric_find_param(tembric_engine *engine, int id, const char *name);
/* Reads the parameter converted to the type into *out (out may be NULL). */
TEMBRIC_API int tembric_get_param_bool(tembric_engine *engine, int id, int index, bool *out);
TEMBRIC_API int tembric_get_param_int(tembric_engine *engine, int id, int index, int64_t *out);
TEMBRIC_API int tembric_get_param_float(tembric_engine *engine, int id, int index, double *out);
/* Converts the value to the parameter's type and sets it. */
TEMBRIC_API int tembric_set_param_bool(tembric_engine *engine, int id, int index, bool value);
TEMBRIC_API int tembric_set_param_int(tembric_engine *engine, int id, int index, int64_t value);
TEMBRIC_API int tembric_set_param_float(tembric_engine *engine, int id, int index, double value);
/*
 * Writes the value as text into buffer, NUL-terminated within size: the characters of a
 * number; for a string parameter its full length (with a NULL buffer and size 0 only the
 * length). TEMBRIC_ERR_INVALID_VALUE for a NULL buffer with a positive size.
 */
TEMBRIC_API int tembric_get_param_string(tembric_engine *engine, int id, int index, char *buffer, int size);
/*
 * Sets the parameter from text (its first 1024 characters at most); TEMBRIC_ERR_INVALID_VALUE
 * for NULL text.
 */
TEMBRIC_API int tembric_set_param_string(tembric_engine *engine, int id, int index, const char *text);
/* Fires a trig parameter. */
TEMBRIC_API int tembric_param_trig(tembric_engine *engine, int id, int index);

/* ---- OSC messages, as the engine reads and writes them ---- */

typedef struct tembric_osc_str {
    int32_t len;
    const char *data;
} tembric_osc_str;

typedef struct tembric_osc_blob {
    int32_t len;
    const uint8_t *data;
} tembric_osc_blob;

/*
 * One value per typetag letter: i (int32), f (float), r (colour), m (MIDI bytes), c (its
 * character), T and F (tf), h (int64), t (time tag), d (double), s and S (str), b (blob).
 * Decoded strings and blobs point into the message.
 */
typedef union tembric_osc_value {
    int32_t i;
    float f;
    uint32_t r;
    uint8_t m[4];
    char c;
    uint8_t tf;
    int64_t h;
    uint64_t t;
    double d;
    tembric_osc_str s;
    tembric_osc_blob b;
} tembric_osc_value;

/*
 * Encodes an OSC 1.0 message: address (at most address_len characters), typetag tags (at
 * most tags_len letters, a leading "," optional) and one value per letter. With dst NULL
 * only the size is measured. The message size; TEMBRIC_ERR_OSC_SIZE when it does not fit in
 * cap bytes; TEMBRIC_ERR_OSC_TYPE for an unsupported letter; TEMBRIC_ERR_OSC_VALUE_OVERFLOW
 * for a part too long; TEMBRIC_ERR_OVERFLOW for a total above the largest int. *out_count
 * (when not NULL) the letters encoded. Thread: any thread.
 */
TEMBRIC_API int tembric_osc_message_encode(uint8_t *dst, int cap, const char *address, int address_len,
                                           const char *tags, int tags_len, const tembric_osc_value *values,
                                           int *out_count);

/*
 * Decodes the message in size bytes: the address and its length, the typetag letters
 * (after the ",") and their count, and at most max_values values (values NULL: none
 * stored) with their number in *out_num_values. Every out pointer may be NULL. The bytes
 * consumed; TEMBRIC_ERR_OSC_SIZE, TEMBRIC_ERR_OSC_TYPE, TEMBRIC_ERR_OSC_TYPETAG,
 * TEMBRIC_ERR_OSC_ADDRESS, TEMBRIC_ERR_OSC_VALUE_OVERFLOW or TEMBRIC_ERR_OVERFLOW for a
 * message that does not decode.
 * Thread: any thread.
 */
TEMBRIC_API int tembric_osc_message_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                                           const char **out_letters, int *out_count, int max_values,
                                           tembric_osc_value *values, int *out_num_values);

/* ---- Musical structure: stingers, parts and bars ---- */

/*
 * Functions of this section name a loaded track by id; an id that names none gives
 * TEMBRIC_ERR_NOT_FOUND (NULL for the part name), and a NULL engine TEMBRIC_ERR_INVALID_VALUE
 * (NULL for the part name). Positions, offsets and durations are microbeats of the track
 * (1,000,000 per beat).
 * Thread: the control thread. tembric_stinger_start takes the track's push lock,
 * tembric_get_current_part and tembric_get_current_bar the process lock; the others no lock.
 */

/* The number of stinger entries of the track. */
TEMBRIC_API int tembric_get_num_stingers(tembric_engine *engine, int id);
/* The pickup of stinger entry stinger; TEMBRIC_ERR_NOT_FOUND for an index without an entry. */
TEMBRIC_API int64_t tembric_get_stinger_pickup(tembric_engine *engine, int id, int stinger);

/*
 * Plays stinger entry stinger at time (track microbeats). mode 0 (re)starts it; mode 1
 * starts it unless its lane is playing; mode 2 stops it when its lane is playing and starts
 * it otherwise. A start tells every sink that is no stinger "/stinger/start" just before
 * time and "/stinger/stop" when the entry ends, and plays the lane for the entry's length;
 * a stop tells them "/stinger/stop" and stops the lane. An entry whose lane has nothing
 * to play does nothing.
 * Result: 0; TEMBRIC_ERR_NOT_FOUND for an index without an entry; TEMBRIC_ERR_BUG when the
 * entry's lane is missing; TEMBRIC_ERR_FULL when the track's input queue is full; the
 * encoder's status.
 * Thread: the control thread (it reads the lane's state); takes the track's push lock.
 */
TEMBRIC_API int tembric_stinger_start(tembric_engine *engine, int id, int stinger, int64_t time, int mode);

/* The number of parts ("part: " markers). */
TEMBRIC_API int tembric_get_num_parts(tembric_engine *engine, int id);
/* The whole marker name of part index part; NULL for an invalid id or index. Lives as the track. */
TEMBRIC_API const char *tembric_get_part_name(tembric_engine *engine, int id, int part);
/* Offset and duration of part index part; TEMBRIC_ERR_NOT_FOUND for an invalid index. */
TEMBRIC_API int64_t tembric_get_part_offset(tembric_engine *engine, int id, int part);
TEMBRIC_API int64_t tembric_get_part_duration(tembric_engine *engine, int id, int part);
/*
 * The index of the part the track is playing; TEMBRIC_ERR_UNSUPPORTED unless the track plays
 * (paused and stopped tracks included); TEMBRIC_ERR_NOT_FOUND before the first part or for an
 * invalid id.
 * Thread: the control thread; takes the process lock.
 */
TEMBRIC_API int tembric_get_current_part(tembric_engine *engine, int id);

/* The number of bars. */
TEMBRIC_API int tembric_get_num_bars(tembric_engine *engine, int id);
/* Offset and length of bar index bar; TEMBRIC_ERR_NOT_FOUND for an invalid index. */
TEMBRIC_API int64_t tembric_get_bar_offset(tembric_engine *engine, int id, int bar);
TEMBRIC_API int64_t tembric_get_bar_duration(tembric_engine *engine, int id, int bar);
/*
 * The number of the bar the track is playing; TEMBRIC_ERR_UNSUPPORTED and
 * TEMBRIC_ERR_NOT_FOUND as tembric_get_current_part.
 * Thread: the control thread; takes the process lock.
 */
TEMBRIC_API int tembric_get_current_bar(tembric_engine *engine, int id);

/* ---- Time: quantisation and conversions ---- */

/*
 * The next beat at or after the track's position on the grid of quantum microbeats
 * shifted by |offset| (whole quanta in |offset| added); position + |offset| for quantum
 * <= 0. TEMBRIC_ERR_NOT_FOUND for an invalid id; TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread.
 */
TEMBRIC_API int64_t tembric_get_next_quant_beat(tembric_engine *engine, int id, int64_t quantum, int64_t offset);
/*
 * That beat (less the track's position when relative) as microseconds from the track's
 * beginning along its tempo changes, or as frames at the track's tempo and sample rate
 * (0 when either is 0). TEMBRIC_ERR_NOT_FOUND for an invalid id; TEMBRIC_ERR_INVALID_VALUE for
 * a NULL engine. Thread: the control thread.
 */
TEMBRIC_API int64_t tembric_get_next_quant_time(tembric_engine *engine, int id, int64_t quantum, int64_t offset,
                                                bool relative);
TEMBRIC_API int64_t tembric_get_next_quant_frames(tembric_engine *engine, int id, int64_t quantum, int64_t offset,
                                                  bool relative);
/*
 * The microseconds until the theme reaches its next point of the grid of quantum
 * microbeats (shifted by |offset|) that lies at least the current track's pre-roll ahead,
 * so that a track started then meets the theme on the grid. 0 when the theme's tempo or
 * quantum is 0 or below; TEMBRIC_ERR_NOT_FOUND without a current track and theme;
 * TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread.
 */
TEMBRIC_API int64_t tembric_get_theme_quant_time(tembric_engine *engine, int64_t quantum, int64_t offset);

/*
 * Conversions at the track's current tempo (microbeats per second) and sample rate:
 * seconds to microbeats (x * tempo), frames to microbeats (x / rate * tempo), beats to
 * seconds (x / tempo * 1e6), frames to seconds (x / rate), beats to frames
 * (x / tempo * rate * 1e6), seconds to frames (x * rate). A division by a tempo or rate of
 * 0 gives 0. TEMBRIC_ERR_NOT_FOUND (as a double) for an invalid id or a NULL engine.
 * Thread: the control thread.
 */
TEMBRIC_API double tembric_get_beats_from_time(tembric_engine *engine, int id, double x);
TEMBRIC_API double tembric_get_beats_from_frames(tembric_engine *engine, int id, double x);
TEMBRIC_API double tembric_get_time_from_beats(tembric_engine *engine, int id, double x);
TEMBRIC_API double tembric_get_time_from_frames(tembric_engine *engine, int id, double x);
TEMBRIC_API double tembric_get_frames_from_beats(tembric_engine *engine, int id, double x);
TEMBRIC_API double tembric_get_frames_from_time(tembric_engine *engine, int id, double x);

/* ---- Mixing: fades and channel amp ---- */

/*
 * Fades the current track (theme) to gain over duration microseconds (limited to
 * 0..2147483647) from time (engine microseconds); the process step hands the fade to the
 * renderer, which fades every regular channel of the track that holds the role then. With
 * stop the track is stopped when the fade is over (at the later of time and now, plus
 * duration). The level a fade leaves stays with the track: a stop, a role change and
 * tembric_start change none of it, so a track faded out with stop and set again later plays
 * silent until it is faded in (a fade to 1, before or after tembric_start), its channels'
 * amps are set, or it is reset (tembric_reset, tembric_reset_track).
 * 0; TEMBRIC_ERR_NOT_FOUND when the role is empty; TEMBRIC_ERR_FULL
 * when the engine's event heap is full (logged); TEMBRIC_ERR_INVALID_VALUE for a NULL engine.
 * Thread: the control thread; takes the process lock.
 */
TEMBRIC_API int tembric_track_fade(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);
TEMBRIC_API int tembric_theme_fade(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);

/*
 * The linear amp of mixer channel channel of track id into *out (out may be NULL). 0;
 * TEMBRIC_ERR_NOT_FOUND for an invalid id, a negative channel or one not below the track's
 * channel count; TEMBRIC_ERR_INVALID_VALUE for a NULL engine. Thread: the control thread.
 */
TEMBRIC_API int tembric_get_channel_amp(tembric_engine *engine, int id, int channel, double *out);
/*
 * Sets that amp at the next process step, at once. Only the current track and theme play:
 * for a loaded track in neither role nothing is sent and 0 returned. 0; TEMBRIC_ERR_NOT_FOUND
 * as the getter; TEMBRIC_ERR_INVALID_VALUE for a NaN amp or a NULL engine; TEMBRIC_ERR_FULL
 * when the engine's event heap is full.
 * Thread: the control thread; takes the process lock.
 */
TEMBRIC_API int tembric_set_channel_amp(tembric_engine *engine, int id, int channel, double amp);

/* ---- The control loop ---- */

/*
 * One control step up to time (microseconds of the host's clock; negative: the time of the
 * frames rendered so far at the engine's sample rate). Applies a pending "skip", advances the
 * engine clock, handles the engine's "/status" input, runs the current track and then the
 * current theme (process script, control scripts, due scheduled script calls, timeline; the
 * theme follows the track's transport) and hands the events due in this step to the renderer
 * and to the host's poll queue. When the render queue is full the events that do not fit are
 * dropped, counted and logged once per step as an error; when the poll queue is full (a host
 * that never polls) its events are dropped and audio goes on.
 * The result of the last timeline step run (the theme's when there is one, else the
 * track's, else 0); TEMBRIC_ERR_INVALID_VALUE for a NULL engine; a locking failure.
 * Thread: the control thread; takes the process lock (blocking) for the whole step, and
 * each control's own lock while it advances that control.
 */
TEMBRIC_API int tembric_process(tembric_engine *engine, int64_t time);

/* ---- Rendering: the audio thread ---- */

/*
 * Renders frames frames of the current track and theme, with their gains, into the host's
 * buffers: planar (buffers holds channels pointers of frames floats each) or interleaved
 * (buffer holds frames x channels floats, frame by frame). Events are placed on the audio
 * graphs sample-accurately: an event at engine time t sounds lookahead less one block after
 * t. Without a current track and theme the buffers are silent.
 * sample_rate is the rate of these buffers. The renderer places events in the block in
 * frames of this rate, and audio files play converted to it. The engine clock, whose time
 * the events carry, is kept at the engine's "sample_rate" parameter (tembric_process with a
 * negative time counts the frames rendered at that rate): when the two rates differ the
 * control step runs ahead of the audio or falls behind it, and the lookahead does not hold.
 * Set the parameter to the rate you render at; the first render at another rate is logged
 * once as a WARNING, from the control side.
 * 0; TEMBRIC_ERR_INVALID_VALUE (nothing changed, frames not counted) for a NULL engine,
 * negative frames, fewer than one channel, a NULL buffer or a NULL channel buffer;
 * TEMBRIC_ERR_BUSY when a control-side change holds the engine (buffers untouched, frames
 * still counted, events kept for the next block); TEMBRIC_ERR_OUT_OF_MEMORY with a theme and
 * more than 4096 frames or 2 channels (planar) or 8192 samples (interleaved); a graph's own
 * refusal (TEMBRIC_ERR_FULL for more frames than the block size, TEMBRIC_ERR_OVERFLOW for more
 * than 2 channels), that graph then contributing silence.
 * Thread: the audio thread; only tries the audio lock and each graph's lock, never waits
 * for one. Never allocates, never logs at a default level.
 */
TEMBRIC_API int tembric_render_planar(tembric_engine *engine, int frames, int channels, float **buffers,
                                      double sample_rate);
TEMBRIC_API int tembric_render_interleaved(tembric_engine *engine, int frames, int channels, float *buffer,
                                           double sample_rate);

/* ---- Controls, states and snapshots ---- */

/*
 * Controls of track id, by index (0 .. tembric_get_num_controls - 1).
 * tembric_get_num_controls: the count; TEMBRIC_ERR_NOT_FOUND for an invalid id.
 * tembric_get_control_name, _description, _type ("parameter", "stinger", "part", "toggle",
 * "state", "trigger", "motif", "playable"), _level ("system", "default", "custom"): the text,
 * "" for an invalid id or index; the text lives as long as the control.
 * tembric_get_control_reset: the reset flag; false for an invalid id or index.
 * tembric_find_control: the index of the control of that name; TEMBRIC_ERR_NOT_FOUND when none
 * or invalid id; TEMBRIC_ERR_INVALID_VALUE for a NULL name.
 * Thread: the control thread, or any other thread while no tembric_track_update or
 * tembric_remove_track of the track runs.
 */
TEMBRIC_API int tembric_get_num_controls(tembric_engine *engine, int id);
TEMBRIC_API const char *tembric_get_control_name(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_control_description(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_control_type(tembric_engine *engine, int id, int index);
TEMBRIC_API const char *tembric_get_control_level(tembric_engine *engine, int id, int index);
TEMBRIC_API bool tembric_get_control_reset(tembric_engine *engine, int id, int index);
TEMBRIC_API int tembric_find_control(tembric_engine *engine, int id, const char *name);

/*
 * Value 0 of a control: the target of a value without lag, else where it stands on its way
 * (through its curve). TEMBRIC_ERR_NOT_FOUND (as a double) for an invalid id or index.
 * Thread: any thread, as tembric_get_num_controls; takes the control's own lock.
 */
TEMBRIC_API double tembric_get_control_value(tembric_engine *engine, int id, int index);

/*
 * New targets (limited to 0..1, reached through the control's lag) for value 0, or for the
 * first min(n, count) values; the control's script sees them on the next process steps.
 * 0; TEMBRIC_ERR_NOT_FOUND for an invalid id or index; TEMBRIC_ERR_VALUE_TYPE for NULL values.
 * Thread: any thread, as tembric_get_num_controls; takes the control's own lock.
 */
TEMBRIC_API int tembric_set_control_value(tembric_engine *engine, int id, int index, double value);
TEMBRIC_API int tembric_set_control_value_array(tembric_engine *engine, int id, int index, const double *values, int n);

/*
 * Reads min(n, 8) values into out (positions at or past the control's count read 0).
 * 0; TEMBRIC_ERR_NOT_FOUND for an invalid id or index; TEMBRIC_ERR_VALUE_TYPE for NULL out.
 * Thread: any thread, as tembric_get_num_controls; takes the control's own lock.
 */
TEMBRIC_API int tembric_get_control_value_array(tembric_engine *engine, int id, int index, double *out, int n);

/*
 * The control's number of values; TEMBRIC_ERR_NOT_FOUND for an invalid id or index.
 * Thread: any thread, as tembric_get_num_controls.
 */
TEMBRIC_API int tembric_get_control_value_array_size(tembric_engine *engine, int id, int index);

/*
 * Returns a control of type parameter with its reset flag set to its initial values at
 * once. 0; TEMBRIC_ERR_NOT_FOUND for an invalid id or index; TEMBRIC_ERR_UNSUPPORTED for any
 * other control.
 * Thread: any thread, as tembric_get_num_controls; takes the control's own lock.
 */
TEMBRIC_API int tembric_reset_control(tembric_engine *engine, int id, int index);

/*
 * States (named sets of control values) and snapshots (named sets of states) of track id.
 * tembric_get_num_states / _snapshots: the count; TEMBRIC_ERR_NOT_FOUND for an invalid id.
 * tembric_find_state / _snapshot: the index of the first one of that exact name;
 * TEMBRIC_ERR_INVALID_VALUE when none (or a NULL name); TEMBRIC_ERR_NOT_FOUND for an invalid
 * id.
 * tembric_set_state: applies the state's entries (absolute values, or relative ones added to
 * the present values and limited to 0..1) as new control targets with lag multiplier m (a
 * negative m takes the state's own). 0; TEMBRIC_ERR_NOT_FOUND for an invalid id;
 * TEMBRIC_ERR_INVALID_VALUE for an invalid state index.
 * tembric_set_snapshot: every state of the snapshot in order with m; a state that fails is
 * logged and the others still apply. 0; TEMBRIC_ERR_NOT_FOUND for an invalid id or snapshot
 * index.
 * Thread: any thread, as tembric_get_num_controls; takes each control's own lock.
 */
TEMBRIC_API int tembric_get_num_states(tembric_engine *engine, int id);
TEMBRIC_API int tembric_find_state(tembric_engine *engine, int id, const char *name);
TEMBRIC_API int tembric_set_state(tembric_engine *engine, int id, int state, double lag_multiplier);
TEMBRIC_API int tembric_get_num_snapshots(tembric_engine *engine, int id);
TEMBRIC_API int tembric_find_snapshot(tembric_engine *engine, int id, const char *name);
TEMBRIC_API int tembric_set_snapshot(tembric_engine *engine, int id, int snapshot, double lag_multiplier);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRIC_H */
