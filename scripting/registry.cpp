/*
 * Keeps the registry of scripting languages and the scripts loaded into them. Each language is
 * copied from its descriptor getter at init and is enabled once its own init gives it a state.
 * Each script is held twice: in load order in scripts (num_scripts entries) and in slots at id %
 * kSlots, with ids handed out round-robin through next_id. Most entry points check the index or id
 * and forward to the language's ops table, while step, call, load and group notices go to every
 * language that has the operation. Init must come first, and deinit ends scripts, then languages,
 * then frees the records.
 */
#include "scripting/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/lua_state.h"

// Getters of the language descriptors; a language's index in the registry is its position here.
const tq_timeline_script_lang_getter TQ_TIMELINE_SCRIPTING_LANG_FUNCS_[] = {
    tq_timeline_script_lang_lua,
};
const int TQ_TIMELINE_SCRIPTING_LANG_COUNT =
    (int)(sizeof(TQ_TIMELINE_SCRIPTING_LANG_FUNCS_) / sizeof(TQ_TIMELINE_SCRIPTING_LANG_FUNCS_[0]));
// Keeps the registry's fixed langs array large enough for every language listed.
static_assert(sizeof(TQ_TIMELINE_SCRIPTING_LANG_FUNCS_) / sizeof(TQ_TIMELINE_SCRIPTING_LANG_FUNCS_[0]) <=
              TQ_TIMELINE_SCRIPTING_MAX_LANGS);

namespace {

// The capacity of the load-order list and the number of id slots alike.
constexpr int kSlots = TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS;

// Gives NULL for a NULL registry or an index outside the enabled-or-not languages, which every
// per-language accessor below turns into its default.
tq_timeline_script_lang *lang_at(tq_timeline_scripting *scripting, int i)
{
    if (scripting == nullptr || i < 0 || i >= scripting->num_langs)
        return nullptr;
    return &scripting->langs[i];
}

// Only reads through the result, so casting away const to share the lookup is harmless here.
const tq_timeline_script_lang *lang_at(const tq_timeline_scripting *scripting, int i)
{
    return lang_at(const_cast<tq_timeline_scripting *>(scripting), i);
}

// Ids wrap after the maximum: MAX_ID is followed by 0.
int32_t following_id(int32_t id)
{
    return id >= TQ_TIMELINE_SCRIPTING_MAX_ID ? 0 : id + 1;
}

// The first candidate from next id whose slot is free; next id follows every occupied
// candidate. -8 when 1024 candidates found no free slot.
int find_free_id(tq_timeline_scripting *scripting)
{
    // A negative next_id starts the search at 0.
    int32_t candidate = scripting->next_id < 0 ? 0 : scripting->next_id;
    for (int tries = 1; scripting->slots[candidate % kSlots] != nullptr; ++tries) {
        if (tries >= kSlots)
            return TQ_TIMELINE_ERR_FULL;
        candidate = following_id(candidate);
        // Storing each skipped candidate means the next search starts past slots already found
        // occupied, even when this one gives up.
        scripting->next_id = candidate;
    }
    return candidate;
}

// Takes position k out of the load order, moving the later entries up.
void unlist(tq_timeline_scripting *scripting, int k)
{
    // Needs num_scripts still counting the entry being removed: with 5 scripts and k = 1, the 3
    // entries at 2..4 move to 1..3, and position 4 is cleared.
    memmove(&scripting->scripts[k], &scripting->scripts[k + 1],
            (size_t)(scripting->num_scripts - 1 - k) * sizeof(tq_timeline_script *));
    scripting->scripts[scripting->num_scripts - 1] = nullptr;
}

int list_position(const tq_timeline_scripting *scripting, const tq_timeline_script *script)
{
    for (int k = 0; k < scripting->num_scripts; ++k)
        if (scripting->scripts[k] == script)
            return k;
    // -1 when the script is not in the load order.
    return -1;
}

} // namespace

// Zeroing the whole struct first leaves loads, next_id and num_scripts at 0; if either allocation
// fails both are freed and the registry stays zeroed with no languages.
int tq_timeline_scripting_init(tq_timeline_scripting *scripting, tembric_engine *owner)
{
    *scripting = tq_timeline_scripting{};
    tq_timeline_script **scripts = (tq_timeline_script **)calloc(kSlots, sizeof(tq_timeline_script *));
    tq_timeline_script **slots = (tq_timeline_script **)calloc(kSlots, sizeof(tq_timeline_script *));
    if (scripts == nullptr || slots == nullptr) {
        free(scripts);
        free(slots);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    scripting->scripts = scripts;
    scripting->slots = slots;
    scripting->num_langs = TQ_TIMELINE_SCRIPTING_LANG_COUNT;
    for (int i = 0; i < scripting->num_langs; ++i) {
        tq_timeline_script_lang *lang = &scripting->langs[i];
        *lang = *TQ_TIMELINE_SCRIPTING_LANG_FUNCS_[i]();
        // The descriptor is copied by value, then the per-registry fields are reset: no state
        // until enabled, no error, and a way back to the registry and the language's index.
        lang->state = nullptr;
        lang->last_error = nullptr;
        lang->last_error_code = 0;
        lang->registry = scripting;
        lang->index = i;
    }
    scripting->owner = owner;
    return 0;
}

void tq_timeline_scripting_set_engine_access(tq_timeline_scripting *scripting,
                                             const tq_timeline_script_engine_access *access)
{
    scripting->engine_access = access;
}

void tq_timeline_scripting_deinit(tq_timeline_scripting *scripting)
{
    // Each script is ended while its language's state still exists, before the language itself is
    // ended below.
    if (scripting->scripts != nullptr) {
        for (int k = 0; k < scripting->num_scripts; ++k) {
            tq_timeline_script *script = scripting->scripts[k];
            if (script->lang->ops.deinit_script != nullptr)
                script->lang->ops.deinit_script(script);
        }
    }
    for (int i = 0; i < scripting->num_langs; ++i) {
        tq_timeline_script_lang *lang = &scripting->langs[i];
        if (lang->ops.deinit != nullptr)
            lang->ops.deinit(lang);
        lang->state = nullptr;
        free(lang->last_error);
        lang->last_error = nullptr;
    }
    // The script records are freed only after every language is ended.
    if (scripting->scripts != nullptr)
        for (int k = 0; k < scripting->num_scripts; ++k)
            free(scripting->scripts[k]);
    free(scripting->scripts);
    free(scripting->slots);
    scripting->scripts = nullptr;
    scripting->slots = nullptr;
    scripting->num_scripts = 0;
}

int tq_timeline_scripting_get_num_langs(const tq_timeline_scripting *scripting)
{
    return scripting->num_langs;
}

int tq_timeline_scripting_find_lang(const tq_timeline_scripting *scripting, const char *name)
{
    if (name == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Exact name match; the first language with that name wins, and unnamed languages are skipped.
    for (int i = 0; i < scripting->num_langs; ++i)
        if (scripting->langs[i].name != nullptr && strcmp(scripting->langs[i].name, name) == 0)
            return i;
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

const char *tq_timeline_scripting_get_lang_name(const tq_timeline_scripting *scripting, int i)
{
    const tq_timeline_script_lang *lang = lang_at(scripting, i);
    return lang ? lang->name : nullptr;
}

const char *tq_timeline_scripting_get_lang_version(const tq_timeline_scripting *scripting, int i)
{
    const tq_timeline_script_lang *lang = lang_at(scripting, i);
    return lang ? lang->version : nullptr;
}

bool tq_timeline_scripting_is_lang_enabled(const tq_timeline_scripting *scripting, int i)
{
    const tq_timeline_script_lang *lang = lang_at(scripting, i);
    // A language counts as enabled exactly while its state is set.
    return lang != nullptr && lang->state != nullptr;
}

int tq_timeline_scripting_enable_lang(tq_timeline_scripting *scripting, int i)
{
    tq_timeline_script_lang *lang = lang_at(scripting, i);
    if (lang == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Enabling twice is a no-op that succeeds.
    if (lang->state != nullptr)
        return 0;
    const int rc = lang->ops.init(lang);
    // A language enabled while loads are open is told of each open load, so its nesting matches
    // the registry's; every replay uses the group of the outermost load.
    if (rc >= 0 && lang->ops.begin_load != nullptr)
        for (int k = 0; k < scripting->loads; ++k)
            lang->ops.begin_load(lang, scripting->load_group);
    return rc;
}

int tq_timeline_scripting_get_lang_error_code(const tq_timeline_scripting *scripting, int i)
{
    const tq_timeline_script_lang *lang = lang_at(scripting, i);
    return lang ? lang->last_error_code : 0;
}

const char *tq_timeline_scripting_get_lang_error_message(const tq_timeline_scripting *scripting, int i)
{
    const tq_timeline_script_lang *lang = lang_at(scripting, i);
    // An empty string, never NULL, when there is no message.
    return lang && lang->last_error ? lang->last_error : "";
}

int tq_timeline_scripting_compile(tq_timeline_scripting *scripting, int i, const char *source, size_t length,
                                  void **out)
{
    tq_timeline_script_lang *lang = lang_at(scripting, i);
    if (lang == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Languages without a compile operation give UNSUPPORTED; out is handed to the language as is.
    if (lang->ops.compile == nullptr)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    return lang->ops.compile(lang, source, length, out);
}

int tq_timeline_script_lang_set_error(tq_timeline_script_lang *lang, int code, const char *text, int max_length)
{
    char *copy = nullptr;
    size_t n = 0;
    // Keeps at most max_length bytes, stopping at the first NUL: "abc" with max_length 2 keeps
    // "ab" and gives 2.
    if (text != nullptr && max_length >= 1) {
        n = strnlen(text, (size_t)max_length);
        if (n > 0) {
            copy = (char *)malloc(n + 1);
            // On a failed copy the previous message and code are left unchanged.
            if (copy == nullptr)
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            memcpy(copy, text, n);
            copy[n] = '\0';
        }
    }
    // NULL text, max_length below 1 or empty text clears the message but still sets the code.
    free(lang->last_error);
    lang->last_error = copy;
    lang->last_error_code = code;
    return (int)n;
}

int tq_timeline_scripting_load_script(tq_timeline_scripting *scripting, int i, const char *source, size_t length,
                                      const char *name)
{
    tq_timeline_script_lang *lang = lang_at(scripting, i);
    if (lang == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // A language's script record must start with tq_timeline_script; calloc of its full size
    // zeroes the language's own part.
    if (lang->script_record_size < sizeof(tq_timeline_script))
        return TQ_TIMELINE_ERR_BUG;
    if (lang->state == nullptr)
        return TQ_TIMELINE_ERR_NOT_ENABLED;
    // Checked before searching, so a full list never costs a scan of the slots.
    if (scripting->num_scripts >= kSlots)
        return TQ_TIMELINE_ERR_FULL;
    int id = find_free_id(scripting);
    if (id < 0)
        return id;
    tq_timeline_script *script = (tq_timeline_script *)calloc(1, (size_t)lang->script_record_size);
    if (script == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    // The script is listed and reachable by its id while the language's load_script runs;
    // num_scripts is raised only after success.
    scripting->scripts[scripting->num_scripts] = script;
    scripting->slots[id % kSlots] = script;
    script->lang = lang;
    script->id = id;
    if (name != nullptr) {
        // Names are cut to TQ_TIMELINE_SCRIPT_NAME_SIZE - 1 bytes; a NULL name leaves the zeroed,
        // empty name.
        size_t n = strnlen(name, TQ_TIMELINE_SCRIPT_NAME_SIZE - 1);
        memcpy(script->name, name, n);
        script->name[n] = '\0';
    }
    int rc = lang->ops.load_script(script, source, length);
    // On failure both entries are cleared and the record freed, leaving the list, slots and
    // next_id as before.
    if (rc < 0) {
        scripting->slots[id % kSlots] = nullptr;
        scripting->scripts[scripting->num_scripts] = nullptr;
        free(script);
        return rc;
    }
    // next_id moves past the id only once the load succeeded.
    scripting->next_id = following_id(id);
    scripting->num_scripts++;
    return id;
}

int tq_timeline_scripting_load_string(tq_timeline_scripting *scripting, int i, const char *text, int max_length,
                                      const char *name)
{
    // The length runs to the first NUL within max_length; NULL text or max_length below 1 passes
    // length 0.
    size_t length = text != nullptr && max_length >= 1 ? strnlen(text, (size_t)max_length) : 0;
    return tq_timeline_scripting_load_script(scripting, i, text, length, name);
}

int tq_timeline_scripting_remove_script(tq_timeline_scripting *scripting, int id)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    if (script == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // The language ends the script before it becomes unreachable by id.
    if (script->lang->ops.deinit_script != nullptr)
        script->lang->ops.deinit_script(script);
    scripting->slots[id % kSlots] = nullptr;
    int k = list_position(scripting, script);
    // unlist needs the count before the decrement below; later scripts move up one position, so
    // their get_by_index positions change.
    if (k >= 0)
        unlist(scripting, k);
    scripting->num_scripts--;
    free(script);
    return 0;
}

int tq_timeline_scripting_get_num_scripts(const tq_timeline_scripting *scripting)
{
    return scripting->num_scripts;
}

// k is a load-order position, not an id.
tq_timeline_script *tq_timeline_scripting_get_by_index(const tq_timeline_scripting *scripting, int k)
{
    if (k < 0 || k >= scripting->num_scripts)
        return nullptr;
    return scripting->scripts[k];
}

tq_timeline_script *tq_timeline_scripting_get_script(const tq_timeline_scripting *scripting, int id)
{
    // A NULL slots array (before init or after deinit) finds nothing.
    if (id < 0 || scripting->slots == nullptr)
        return nullptr;
    tq_timeline_script *script = scripting->slots[id % kSlots];
    // Ids id and id + kSlots share a slot, so the id check makes an old id find nothing once its
    // slot is reused.
    return script != nullptr && script->id == id ? script : nullptr;
}

bool tq_timeline_scripting_script_exists(const tq_timeline_scripting *scripting, int id)
{
    return tq_timeline_scripting_get_script(scripting, id) != nullptr;
}

const char *tq_timeline_scripting_get_script_uuid(const tq_timeline_scripting *scripting, int id)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    // The script's name, or "" for an unknown id.
    return script ? script->name : "";
}

int tq_timeline_scripting_get_lang_index(const tq_timeline_scripting *scripting, int id)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    return script ? script->lang->index : TQ_TIMELINE_ERR_NOT_FOUND;
}

int tq_timeline_scripting_get_script_error_code(const tq_timeline_scripting *scripting, int id)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    // The language's last error, shared by all its scripts, not one kept for this script.
    return script ? script->lang->last_error_code : TQ_TIMELINE_ERR_NOT_FOUND;
}

const char *tq_timeline_scripting_get_script_error_message(const tq_timeline_scripting *scripting, int id)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    return script && script->lang->last_error ? script->lang->last_error : "";
}

int tq_timeline_scripting_function_exists(tq_timeline_scripting *scripting, int id, const char *name, int name_length)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    if (script == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return script->lang->ops.function_exists(script, name, name_length);
}

int tq_timeline_scripting_call_function(tq_timeline_scripting *scripting, int id, const char *name, const char *typetag,
                                        int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    if (script == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return script->lang->ops.call_function(script, name, typetag, argc, argv, ret_max, ret);
}

namespace {

// Asks every language that has the operation (the optional ones of a language's table).
template <typename... Params, typename... Args>
void each_lang(tq_timeline_scripting *scripting,
               void (*tq_timeline_script_lang_ops::*op)(tq_timeline_script_lang *, Params...), Args... args)
{
    for (int i = 0; scripting != nullptr && i < scripting->num_langs; ++i)
        if (scripting->langs[i].ops.*op != nullptr)
            (scripting->langs[i].ops.*op)(&scripting->langs[i], args...);
}

} // namespace

void tq_timeline_scripting_begin_step(tq_timeline_scripting *scripting)
{
    each_lang(scripting, &tq_timeline_script_lang_ops::begin_step);
}

void tq_timeline_scripting_end_step(tq_timeline_scripting *scripting)
{
    each_lang(scripting, &tq_timeline_script_lang_ops::end_step);
}

void tq_timeline_scripting_begin_call(tq_timeline_scripting *scripting, const char *what)
{
    each_lang(scripting, &tq_timeline_script_lang_ops::begin_call, what);
}

void tq_timeline_scripting_end_call(tq_timeline_scripting *scripting)
{
    each_lang(scripting, &tq_timeline_script_lang_ops::end_call);
}

void tq_timeline_scripting_begin_load(tq_timeline_scripting *scripting, int64_t group)
{
    if (scripting == nullptr)
        return;
    // loads counts nested loads; only the outermost one sets load_group, which enable_lang
    // replays.
    if (scripting->loads++ == 0)
        scripting->load_group = group;
    each_lang(scripting, &tq_timeline_script_lang_ops::begin_load, group);
}

void tq_timeline_scripting_end_load(tq_timeline_scripting *scripting)
{
    // An end with no open load is ignored, and languages are not told of it.
    if (scripting == nullptr || scripting->loads == 0)
        return;
    scripting->loads--;
    each_lang(scripting, &tq_timeline_script_lang_ops::end_load);
}

void tq_timeline_scripting_release_group(tq_timeline_scripting *scripting, int64_t key)
{
    each_lang(scripting, &tq_timeline_script_lang_ops::release_group, key);
}

void tq_timeline_scripting_log_call_error(tq_timeline_scripting *scripting, int id, const char *name, int status)
{
    tq_timeline_script *script = tq_timeline_scripting_get_script(scripting, id);
    if (script == nullptr)
        return;
    // A language's own logger is used when it has one; otherwise the language's last error is
    // logged with the status text. A NULL name is passed as "".
    if (script->lang->ops.log_call_error != nullptr)
        script->lang->ops.log_call_error(script, name != nullptr ? name : "", status);
    else
        TQ_LOG_ERROR("%s (%s)", tq_timeline_scripting_get_script_error_message(scripting, id),
                     tq_timeline_string_err(status));
}
