// The engine's language-neutral store of loaded scripts: the script languages it knows
// and up to 1024 scripts addressed by int ids. The registry never looks inside a script;
// every script operation goes through its language's table of operations, so a further
// language only adds a row to TQ_TIMELINE_SCRIPTING_LANG_FUNCS_.
//
// The scripting layer's faces: this header (the registry), lua_state.h (the Lua language's
// limits and settings), script_sink.h (the script sink) and, for the values scripts see,
// lua_bridge.h and lua_music.h. The seam to the engine is engine_access.h: the table of
// functions each engine gives its registry. Everything else (scripting_internal.h,
// lua_state_internal.h, script_sink_internal.h, rows.h, rows_common.h, lua_nesting.h,
// lua_pattern.h) is the layer's own.
//
// Threads: the registry has no lock. Only the engine's control side (track addition,
// update and removal, the process step) uses it, serialised by the engine; never the
// render thread.
//
// Failures are the shared status codes: -3 bad language index or script id, -9 language
// not enabled, -8 registry full, -2 out of memory, -666 inconsistent language descriptor,
// -7 no compile operation; load, call and existence checks pass on the language's own
// codes. The message of a language failure is in the language's last error; the registry
// itself logs nothing but what tq_timeline_scripting_log_call_error is asked to.
#ifndef TQ_SCRIPTING_REGISTRY_H
#define TQ_SCRIPTING_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "timeline/osc.h"

struct tembric_engine;
struct tq_timeline_script;
struct tq_timeline_script_lang;
struct tq_timeline_scripting;
struct tq_timeline_script_engine_access;

#define TQ_TIMELINE_SCRIPTING_MAX_LANGS 4
#define TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS 1024
// Ids run from 0 to this value, then wrap to 0; the largest int is never an id.
#define TQ_TIMELINE_SCRIPTING_MAX_ID 2147483646
#define TQ_TIMELINE_SCRIPT_NAME_SIZE 40

// The operations of a language, in slot order. The first six are required; the rest may be
// empty, and the registry checks them.
struct tq_timeline_script_lang_ops {
    // Creates the language state and stores it in the entry; 0 or a negative code.
    int (*init)(tq_timeline_script_lang *lang);
    // Releases the state.
    void (*deinit)(tq_timeline_script_lang *lang);
    // Compiles and runs a source for a freshly allocated, zeroed record; 0 or a negative
    // code with the message in the language's last error.
    int (*load_script)(tq_timeline_script *script, const char *source, size_t length);
    // Releases what load_script attached to the record.
    void (*deinit_script)(tq_timeline_script *script);
    // Calls a function of the script with OSC-typed arguments (argc slots, one per
    // typetag letter); the length of a blob result copied into ret, 0, or a negative code.
    int (*call_function)(tq_timeline_script *script, const char *name, const char *typetag, int argc,
                         const tq_timeline_osc_value *argv, int ret_max, void *ret);
    // 1 when the script defines a function of that name, else a negative code.
    int (*function_exists)(tq_timeline_script *script, const char *name, int name_length);
    // The precompiled form of a source into a heap buffer handed out through out (the
    // caller frees it); its length or a negative code.
    int (*compile)(tq_timeline_script_lang *lang, const char *source, size_t length, void **out);
    // What tq_timeline_scripting_begin_step, begin_load, end_load and release_group ask of
    // an enabled language (see there).
    void (*begin_step)(tq_timeline_script_lang *lang);
    void (*begin_load)(tq_timeline_script_lang *lang, int64_t group);
    void (*end_load)(tq_timeline_script_lang *lang);
    void (*release_group)(tq_timeline_script_lang *lang, int64_t key);
    // Logs a failed call (status below 0) of function name of the script, as
    // tq_timeline_scripting_log_call_error promises. Empty: one ERROR line with the
    // language's last error and the status text, at every failure.
    void (*log_call_error)(tq_timeline_script *script, const char *name, int status);
    // What tq_timeline_scripting_end_step, begin_call and end_call ask of an enabled language
    // (empty unless a table names them).
    void (*end_step)(tq_timeline_script_lang *lang) = nullptr;
    void (*begin_call)(tq_timeline_script_lang *lang, const char *what) = nullptr;
    void (*end_call)(tq_timeline_script_lang *lang) = nullptr;
};

// One language entry. The first four fields come from the language's descriptor; the
// rest is run-time state.
struct tq_timeline_script_lang {
    const char *name;
    const char *version;
    uint64_t script_record_size; // the common tq_timeline_script part and the language's own data
    tq_timeline_script_lang_ops ops;
    void *state;      // the language's run-time state; set means enabled
    char *last_error; // heap text or NULL: the last failure of any script of the language
    int32_t last_error_code;
    tq_timeline_scripting *registry;
    int32_t index;
};

// The common head of every script record; the language's own data follows it.
struct tq_timeline_script {
    tq_timeline_script_lang *lang;
    int32_t id;
    char name[TQ_TIMELINE_SCRIPT_NAME_SIZE];
};

struct tq_timeline_scripting {
    int32_t num_langs;
    tq_timeline_script_lang langs[TQ_TIMELINE_SCRIPTING_MAX_LANGS];
    int32_t num_scripts;
    tq_timeline_script **scripts; // load order; the first num_scripts entries are valid
    tq_timeline_script **slots;   // id % 1024 holds the script with that id, or NULL
    tembric_engine *owner;
    int32_t next_id;
    // The owner's table of functions that the rows of R reach it through (engine_access.h);
    // NULL until the owner gives one, and then every row that needs the engine raises.
    const tq_timeline_script_engine_access *engine_access;
    int32_t loads; // begin_load calls not yet ended: a language enabled meanwhile joins them
    int64_t load_group;
};

// A language's descriptor: name, version, record size and operations (the run-time
// fields are zero).
typedef const tq_timeline_script_lang *(*tq_timeline_script_lang_getter)(void);
extern const tq_timeline_script_lang_getter TQ_TIMELINE_SCRIPTING_LANG_FUNCS_[];
extern const int TQ_TIMELINE_SCRIPTING_LANG_COUNT;

// Languages. A bad index is below 0 or not below the number of languages.
int tq_timeline_scripting_init(tq_timeline_scripting *scripting, tembric_engine *owner);
void tq_timeline_scripting_deinit(tq_timeline_scripting *scripting);
// Gives the rows of R the owner's table (kept by pointer: it must outlive the registry);
// NULL takes it away.
void tq_timeline_scripting_set_engine_access(tq_timeline_scripting *scripting,
                                             const tq_timeline_script_engine_access *access);
int tq_timeline_scripting_get_num_langs(const tq_timeline_scripting *scripting);
// -3 for NULL or an unknown name.
int tq_timeline_scripting_find_lang(const tq_timeline_scripting *scripting, const char *name);
const char *tq_timeline_scripting_get_lang_name(const tq_timeline_scripting *scripting, int i);
const char *tq_timeline_scripting_get_lang_version(const tq_timeline_scripting *scripting, int i);
bool tq_timeline_scripting_is_lang_enabled(const tq_timeline_scripting *scripting, int i);
// 0 when already enabled; otherwise the language's init.
int tq_timeline_scripting_enable_lang(tq_timeline_scripting *scripting, int i);
int tq_timeline_scripting_get_lang_error_code(const tq_timeline_scripting *scripting, int i);
// "" for a bad index or when no message is stored.
const char *tq_timeline_scripting_get_lang_error_message(const tq_timeline_scripting *scripting, int i);
int tq_timeline_scripting_compile(tq_timeline_scripting *scripting, int i, const char *source, size_t length,
                                  void **out);
// Stores the code and a private copy of text (up to its first zero byte or max_length
// bytes). A NULL or empty text or max_length < 1 stores no message but still the code.
// The stored length, or -2 (nothing changed) when the copy cannot be allocated.
int tq_timeline_script_lang_set_error(tq_timeline_script_lang *lang, int code, const char *text, int max_length);

// Scripts. A bad id is one that no loaded script has exactly.
// The new id or a negative code; a failed load leaves the registry as it was (next id may
// have moved past occupied candidates). name may be NULL; 39 characters are kept.
int tq_timeline_scripting_load_script(tq_timeline_scripting *scripting, int i, const char *source, size_t length,
                                      const char *name);
// Loads the bytes of text before its first zero byte, at most max_length of them.
int tq_timeline_scripting_load_string(tq_timeline_scripting *scripting, int i, const char *text, int max_length,
                                      const char *name);
int tq_timeline_scripting_remove_script(tq_timeline_scripting *scripting, int id);
int tq_timeline_scripting_get_num_scripts(const tq_timeline_scripting *scripting);
// Position k of the load order; NULL outside 0..count-1.
tq_timeline_script *tq_timeline_scripting_get_by_index(const tq_timeline_scripting *scripting, int k);
tq_timeline_script *tq_timeline_scripting_get_script(const tq_timeline_scripting *scripting, int id);
bool tq_timeline_scripting_script_exists(const tq_timeline_scripting *scripting, int id);
// The script's name field; "" for a bad id.
const char *tq_timeline_scripting_get_script_uuid(const tq_timeline_scripting *scripting, int id);
int tq_timeline_scripting_get_lang_index(const tq_timeline_scripting *scripting, int id);
// The last error of the script's language; -3 (code) or "" (message) for a bad id.
int tq_timeline_scripting_get_script_error_code(const tq_timeline_scripting *scripting, int id);
const char *tq_timeline_scripting_get_script_error_message(const tq_timeline_scripting *scripting, int id);
int tq_timeline_scripting_function_exists(tq_timeline_scripting *scripting, int id, const char *name, int name_length);
int tq_timeline_scripting_call_function(tq_timeline_scripting *scripting, int id, const char *name, const char *typetag,
                                        int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret);
// Starts and ends a process step of the engine in every enabled language that has steps:
// the script calls in between share one budget (a language's own, for Lua
// TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET instructions), so a step with many runaway scripts
// stays short. Once it is spent, further calls of the step fail at once (-60) without
// counting against their functions; end_step logs one WARNING with how many were skipped
// (begin_step does, for a step that was not ended).
void tq_timeline_scripting_begin_step(tq_timeline_scripting *scripting);
void tq_timeline_scripting_end_step(tq_timeline_scripting *scripting);
// Opens and closes a call of the host that may run scripts (what, static text, names it in
// the log): the script calls of the outermost one share one budget of a step's size, refused
// and told as a step's are, however many hooks the call reaches. One made inside a step, a
// load or a running script draws on the budget open there, so that no script gets a fresh
// budget by calling back into the engine. Pairs nest.
void tq_timeline_scripting_begin_call(tq_timeline_scripting *scripting, const char *what);
void tq_timeline_scripting_end_call(tq_timeline_scripting *scripting);
// Opens and closes a track's load or update: its chunks and the calls that set it up share
// one budget (for Lua, TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET instructions and
// TQ_TIMELINE_LUA_LOAD_TIME_MS of processor time), so a document of many scripts costs no
// more than one; what comes after it is spent fails to load (-60). Pairs nest. The scripts
// loaded meanwhile share the memory group of key group (a track's; below 0 none).
void tq_timeline_scripting_begin_load(tq_timeline_scripting *scripting, int64_t group);
void tq_timeline_scripting_end_load(tq_timeline_scripting *scripting);
// Ends group key, for a track that is removed (see tq_timeline_script_lang_lua_release_group):
// what its scripts left in state that all scripts share (for Lua, R.globals) stays, and counts
// against the language's own limit alone.
void tq_timeline_scripting_release_group(tq_timeline_scripting *scripting, int64_t key);

// For callers that report a failed call (status below 0) of function name of script id:
// logs the language's last error and the status text as one ERROR line the first time
// that error comes, and while it repeats only a count every 1000 calls and once it
// changes or stops, so a script failing at every step cannot flood the log. Nothing for a
// bad id, nor for a call the step had no budget left for (begin_step counts those). The
// script's language does the logging (its log_call_error operation).
void tq_timeline_scripting_log_call_error(tq_timeline_scripting *scripting, int id, const char *name, int status);

#endif
