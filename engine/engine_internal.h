// Declarations shared by the engine's own source files.
#ifndef TQ_ENGINE_ENGINE_INTERNAL_H
#define TQ_ENGINE_ENGINE_INTERNAL_H

#include <cstring>

#include "engine/engine.h"
#include "foundation/status.h"
#include "tembric.h"

extern const tq_timeline_param_info tembric_param_info_[TEMBRIC_NUM_PARAMS];
// The table every engine gives its script registry (script_access.cpp).
extern const tq_timeline_script_engine_access tembric_script_access_;

enum : int {
    TEMBRIC_PARAM_SAMPLE_RATE = 0,
    TEMBRIC_PARAM_BLOCK_SIZE = 1,
    TEMBRIC_PARAM_CURRENT_TIME = 2,
    TEMBRIC_PARAM_TRACK_GAIN = 3,
    TEMBRIC_PARAM_THEME_GAIN = 4,
    TEMBRIC_PARAM_CURRENT_TRACK = 5,
    TEMBRIC_PARAM_CURRENT_THEME = 6,
    TEMBRIC_PARAM_LOOKAHEAD = 7,
    TEMBRIC_PARAM_SKIP = 8,
};

// The value operations of the engine's component; the descriptor table serves the rest.
int tembric_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tembric_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

// The track that the id names: its slot (id & 127) must hold a track with exactly that id.
// NULL for a negative id, an empty slot or a stale id.
tq_timeline_track *tembric_find_track_(const tembric_engine *engine, int id);
// Whether the track is still the one its id's slot holds (false for NULL): a role or a
// pointer kept across a removal must not reach a freed or replaced track.
bool tembric_holds_track_(const tembric_engine *engine, const tq_timeline_track *track);
// Stops the track (with its notices), empties its context's containers, rewinds its clock,
// clears its note table and resets its sinks and its audio graph (the channels a script, a
// fade or a render changed). The work follows what was used, so a track that never played
// costs little. The caller holds the process and audio mutexes.
void tembric_reset_track_(tq_timeline_track *track);
// Empties the queue the host polls, keeping events handed out in an open poll span alive
// until its end.
void tembric_clear_process_queue_(tembric_engine *engine);

// Gives up a role (0 track, 1 theme): the track in it is stopped, heard for one more block
// fading out, and its scheduled calls dropped. 0, or -3 when the role is empty.
int tembric_unset_(tembric_engine *engine, int theme);
// Drops every scheduled script call of the track with that id.
void tembric_remove_scheduled_calls_(tembric_engine *engine, int track_id);

// Building a track: the model read from text (or given, and then owned by the call), the
// track record, its construction and its audio graph. NULL with *status set on failure
// (everything made released, the model included).
// The zeroed track record and its release. The record embeds an 8 MiB note table that a
// loaded track never reads: it is mapped on its own, so that its pages stay out of memory
// however the allocator recycled earlier tracks (which would clear it page by page).
tq_timeline_track *tembric_track_alloc_();
void tembric_track_release_(tq_timeline_track *track);
tq_timeline_track *tembric_new_from_string(const char *text, int *status, tembric_engine *engine);
tq_timeline_track *tembric_track_new_(tq_timeline_track_model *model, int *status, tembric_engine *engine);
// Loads the model's scripts into the engine's registry under their names in the track's
// table. 0, or the first load failure (the scripts loaded so far stay).
int tembric_add_track_scripts_(tembric_engine *engine, tq_timeline_track *track, const tq_timeline_track_model *model);
// Control records for the model's controls whose script is loaded; the control-name table
// and the position map follow. 0 or the first failure.
int tembric_setup_controls_(tembric_engine *engine, tq_timeline_track *track, const tq_timeline_track_model *model);
void tembric_clear_controls_(tq_timeline_track *track);
// Calls on_ready of every control whose script has one; failures are logged.
void tembric_controls_on_ready_(tembric_engine *engine, tq_timeline_track *track);

// ---- Host events, parameters, structure and fades ----

// Copies up to n readable events of process_queue into out, each with its own payload
// reference, and releases them. The number copied (0 when none or n <= 0).
int tembric_engine_events_poll(tembric_engine *engine, int n, tq_timeline_event *out);
// The number of the current part of track id: the "/part" region of the parts lane that
// covers the lane's beat. -3 invalid id or no part there; -7 unless the track plays. The
// caller holds the process mutex.
int tembric_get_current_part_(tembric_engine *engine, int id);
// Fades the current track (is_track) or theme to gain over duration microseconds from time
// (engine microseconds); with stop, the faded track stops at the end of the fade. 0; -3
// when the role is empty; the failure of the lock, the encoder or a full heap (-8).
int tembric_fade_(tembric_engine *engine, bool is_track, int64_t time, int64_t duration, bool stop, float gain);

// ---- The control loop and the audio loop ----------------------------------------------------

// The process step's stages for one track (control thread, under the process mutex): its
// process script, its controls advanced by dt seconds with their scripts, its due scheduled
// calls.
void tembric_eval_process_script_(tembric_engine *engine, tq_timeline_track *track);
void tembric_update_control_values_(tembric_engine *engine, tq_timeline_track *track, double dt);
void tembric_eval_scheduled_scripts_(tembric_engine *engine, tq_timeline_track *track);
// Audio thread, under the audio mutex: dispatches the due events of render_queue.
void tembric_schedule_events_(tembric_engine *engine, int frames, double sample_rate);
// Renders one track's graph into an interleaved buffer with gain; the graph's status.
int tembric_track_render_interleaved(tq_timeline_track *track, int frames, int channels, float *out, double sample_rate,
                                     float gain);
// Frees every occupied voice of the note table; work in proportion to the voices, not the
// table. The caller holds the audio mutex (or is the render).
void tembric_clear_notes_(tq_timeline_track *track);
// Sends a note-off for every key to every regular channel of the track that has plugins,
// delay frames into the next block. Render and role changes (under the audio mutex) only.
void tembric_release_all_notes_(tq_timeline_track *track, uint32_t delay);
// Makes a track that is about to take a role ready to be heard: whatever its graph still
// sounds ends at once (voices dropped, tails cleared, settings kept), its note table is
// emptied, and the pages its render writes come into memory. Control side, while nothing
// renders the track (it holds no role and waits for no fading block).
void tembric_ready_track_(tq_timeline_track *track);
// Empties the leaving slot that holds the track, if any; the caller holds the audio mutex.
void tembric_forget_leaving_(tembric_engine *engine, const tq_timeline_track *track);
// The index in the control array of the control at a document position (state entries and
// scripts count positions); -1 when that control has no record.
int tembric_control_index_(const tq_timeline_track *track, int position);

// For the life of a host call that may run scripts (a start, a reset, a status or role
// change, a removal): every hook it reaches, however many sinks and tracks it touches, draws
// on one budget the size of a step's, which the outermost such call opens and closes and
// whose refusals it tells in one WARNING naming what. Made inside a step, a load or a
// running script (R.reset_track, say), it draws on what is open there, so that no script
// gets a fresh budget by calling back into the engine. Control thread, like every script.
class tembric_host_call_ {
public:
    tembric_host_call_(tembric_engine *engine, const char *what) : scripting_(engine ? &engine->scripting : nullptr)
    {
        tq_timeline_scripting_begin_call(scripting_, what);
    }
    ~tembric_host_call_() { tq_timeline_scripting_end_call(scripting_); }
    tembric_host_call_(const tembric_host_call_ &) = delete;
    tembric_host_call_ &operator=(const tembric_host_call_ &) = delete;

private:
    tq_timeline_scripting *scripting_;
};

// The engine's two mutexes in their order: process, then audio; released in reverse.
inline void tembric_lock_both_(tembric_engine *engine)
{
    tq_timeline_mutex_lock(engine->process_mutex);
    tq_timeline_mutex_lock(engine->audio_mutex);
}

inline void tembric_unlock_both_(tembric_engine *engine)
{
    tq_timeline_mutex_unlock(engine->audio_mutex);
    tq_timeline_mutex_unlock(engine->process_mutex);
}

#endif
