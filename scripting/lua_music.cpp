// Music objects for scripts. The three kinds share one implementation, parameterised by a
// small traits type per kind; the named entry points below are thin instances of it. Lua
// errors unwind with longjmp, so nothing here has a destructor, and every check runs before
// the store so that a raised error leaves the object as it was.
#include "scripting/lua_music.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/convert.h"
#include "model/pitch.h"
#include "scripting/scripting_internal.h"

namespace {

// Text form buffer of __tostring.
constexpr int kTextSize = 1024;

bool key_is(const char *key, size_t len, const char *name)
{
    return len == std::strlen(name) && std::memcmp(key, name, len) == 0;
}

// The key's text for an error message: strings and numbers as themselves, other values by
// their type name.
// Raises "Invalid <kind> index: <key>" for the key at argument 2, shown as far as the message
// keeps it: a long key costs no more than a short one.
int index_error(lua_State *L, const char *kind)
{
    const int type = lua_type(L, 2);
    const char *text = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, 2) : luaL_typename(L, 2);
    char cut[72];
    std::snprintf(cut, sizeof cut, "%.64s", text);
    return luaL_error(L, "Invalid %s index: %s", kind, cut);
}

int clamp_len(int len, int max)
{
    return len < 0 ? 0 : (len > max ? max : len);
}

// The record of the value at idx when its metatable is the one registered under name.
void *test_udata(lua_State *L, int idx, const char *name)
{
    if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx))
        return nullptr;
    luaL_getmetatable(L, name);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same ? lua_touserdata(L, idx) : nullptr;
}

// Leaves the kind's metatable on the stack with its fields (re)written.
void push_meta(lua_State *L, const char *name, const luaL_Reg *rows)
{
    luaL_newmetatable(L, name);
    for (const luaL_Reg *row = rows; row->name != nullptr; ++row) {
        lua_pushstring(L, row->name);
        lua_pushcfunction(L, row->func);
        lua_rawset(L, -3);
    }
}

// ---- Kinds --------------------------------------------------------------------------------

extern const luaL_Reg kTuningRows[];
extern const luaL_Reg kScaleRows[];
extern const luaL_Reg kChordRows[];

struct tuning_kind {
    using rec = tq_timeline_tuning;
    static constexpr const char *kName = TQ_TIMELINE_LUA_TUNING_META;
    static constexpr int kMax = TQ_TIMELINE_TUNING_MAX_STEPS;
    static const luaL_Reg *rows() { return kTuningRows; }
    static double *elements(rec *r) { return r->semitones; }
    static void set_default(rec *r) { tq_timeline_tuning_set_default(r); }
    static int set_string(rec *r, const char *s, int n) { return tq_timeline_tuning_set_string(r, s, n); }
    static void copy(rec *r, const rec *src) { tq_timeline_tuning_copy(r, src); }
    static int cmp(const rec *a, const rec *b) { return tq_timeline_tuning_cmp(a, b); }
    static int get_string(const rec *r, char *buf, int size) { return tq_timeline_tuning_get_string(r, buf, size); }

    // The field from the constructor's second argument (0: none given). false when refused.
    static bool set_field_arg(lua_State *L, rec *r, int idx)
    {
        const double ratio = idx ? lua_tonumber(L, idx) : 2.0;
        if (!(ratio >= 1.0))
            return false;
        r->octave_ratio = ratio;
        return true;
    }
    static const char *field_error() { return "Invalid tuning octave ratio (< 1)."; }

    static bool push_field(lua_State *L, const rec *r, const char *key, size_t len)
    {
        if (!key_is(key, len, "octave_ratio"))
            return false;
        lua_pushnumber(L, r->octave_ratio);
        return true;
    }

    // __newindex for keys other than numbers.
    static int set_key(lua_State *L, rec *r)
    {
        size_t len = 0;
        const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &len) : nullptr;
        if (key == nullptr || !key_is(key, len, "octave_ratio"))
            return index_error(L, "tuning");
        const double ratio = luaL_checknumber(L, 3);
        if (!(ratio >= 1.0)) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "Invalid octave ratio. %f", ratio);
            return luaL_error(L, "%s", msg);
        }
        r->octave_ratio = ratio;
        return 0;
    }
};

struct scale_kind {
    using rec = tq_timeline_scale;
    static constexpr const char *kName = TQ_TIMELINE_LUA_SCALE_META;
    static constexpr int kMax = TQ_TIMELINE_SCALE_MAX_NOTES;
    static const luaL_Reg *rows() { return kScaleRows; }
    static double *elements(rec *r) { return r->notes; }
    static void set_default(rec *r) { tq_timeline_scale_set_default(r); }
    static int set_string(rec *r, const char *s, int n) { return tq_timeline_scale_set_string(r, s, n); }
    static void copy(rec *r, const rec *src) { tq_timeline_scale_copy(r, src); }
    static int cmp(const rec *a, const rec *b) { return tq_timeline_scale_cmp(a, b); }
    static int get_string(const rec *r, char *buf, int size) { return tq_timeline_scale_get_string(r, buf, size); }

    // Not checked beyond the record's own rule that an octave length is never negative.
    static bool set_field_arg(lua_State *L, rec *r, int idx)
    {
        const int32_t length = idx ? tq_timeline_double_to_i32(lua_tonumber(L, idx)) : 12;
        r->octave_length = length < 0 ? 0 : length;
        return true;
    }
    static const char *field_error() { return ""; }

    static bool push_field(lua_State *L, const rec *r, const char *key, size_t len)
    {
        if (!key_is(key, len, "octave_length"))
            return false;
        lua_pushinteger(L, r->octave_length);
        return true;
    }

    static int set_key(lua_State *L, rec *r)
    {
        if (lua_type(L, 2) != LUA_TSTRING)
            return index_error(L, "scale");
        size_t len = 0;
        const char *key = lua_tolstring(L, 2, &len);
        if (!key_is(key, len, "octave_length"))
            return 0; // other names are ignored
        const int64_t length = tq_timeline_double_to_i64(luaL_checknumber(L, 3));
        if (length < 1 || length > 63) {
            // lua_pushfstring knows no 64-bit integers.
            char msg[96];
            std::snprintf(msg, sizeof msg, "Invalid octave length: %lld", (long long)length);
            return luaL_error(L, "%s", msg);
        }
        r->octave_length = (int)length;
        return 0;
    }
};

struct chord_kind {
    using rec = tq_timeline_chord;
    static constexpr const char *kName = TQ_TIMELINE_LUA_CHORD_META;
    static constexpr int kMax = TQ_TIMELINE_CHORD_MAX_TONES;
    static const luaL_Reg *rows() { return kChordRows; }
    static double *elements(rec *r) { return r->semitones; }
    static void set_default(rec *r) { tq_timeline_chord_set_default(r); }
    static int set_string(rec *r, const char *s, int n) { return tq_timeline_chord_set_string(r, s, n); }
    static void copy(rec *r, const rec *src) { tq_timeline_chord_copy(r, src); }
    static int cmp(const rec *a, const rec *b) { return tq_timeline_chord_cmp(a, b); }
    static int get_string(const rec *r, char *buf, int size) { return tq_timeline_chord_get_string(r, buf, size); }

    static bool set_field_arg(lua_State *L, rec *r, int idx)
    {
        r->root = idx ? lua_tonumber(L, idx) : 0.0;
        return true;
    }
    static const char *field_error() { return ""; }

    static bool push_field(lua_State *L, const rec *r, const char *key, size_t len)
    {
        if (key_is(key, len, "root")) {
            lua_pushnumber(L, r->root);
            return true;
        }
        if (key_is(key, len, "semitones")) {
            const int n = clamp_len(r->length, kMax);
            lua_createtable(L, n, 0);
            for (int k = 0; k < n; ++k) {
                lua_pushnumber(L, r->semitones[k]);
                lua_rawseti(L, -2, k + 1);
            }
            return true;
        }
        return false;
    }

    static int set_key(lua_State *L, rec *r)
    {
        size_t len = 0;
        const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &len) : nullptr;
        if (key != nullptr && key_is(key, len, "root")) {
            r->root = luaL_checknumber(L, 3);
            return 0;
        }
        if (key != nullptr && key_is(key, len, "semitones")) {
            // Only a table is read as a list; the list is read raw.
            luaL_checktype(L, 3, LUA_TTABLE);
            const size_t n = lua_objlen(L, 3);
            const int count = n > (size_t)kMax ? kMax : (int)n;
            for (int k = 0; k < count; ++k) {
                lua_rawgeti(L, 3, k + 1);
                r->semitones[k] = lua_tonumber(L, -1);
                lua_pop(L, 1);
            }
            r->length = count;
            return 0;
        }
        return index_error(L, "chord");
    }
};

// ---- Shared implementation ----------------------------------------------------------------

template <class K>
typename K::rec *check(lua_State *L, int idx)
{
    return (typename K::rec *)luaL_checkudata(L, idx, K::kName);
}

// A new object with zeroed storage and the kind's metatable, left on the stack.
template <class K>
typename K::rec *push_new(lua_State *L)
{
    auto *r = (typename K::rec *)lua_newuserdata(L, sizeof(typename K::rec));
    std::memset((void *)r, 0, sizeof *r);
    push_meta(L, K::kName, K::rows());
    lua_setmetatable(L, -2);
    return r;
}

template <class K>
int construct(lua_State *L)
{
    const int nargs = lua_gettop(L);
    if (nargs == 0) {
        K::set_default(push_new<K>(L));
        return 1;
    }
    const int type = lua_type(L, 1);
    if (nargs == 1 && type == LUA_TSTRING) {
        size_t n = 0;
        const char *text = lua_tolstring(L, 1, &n);
        if (K::set_string(push_new<K>(L), text, n > (size_t)INT_MAX ? INT_MAX : (int)n) < 0) {
            lua_settop(L, nargs);
            return luaL_error(L, "Invalid %s string.", K::kName);
        }
        return 1;
    }
    if (nargs == 1 && (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA)) {
        const auto *src = (const typename K::rec *)test_udata(L, 1, K::kName);
        if (src == nullptr)
            return luaL_error(L, "Invalid %s.", K::kName);
        K::copy(push_new<K>(L), src);
        return 1;
    }
    if (type != LUA_TTABLE)
        return luaL_error(L, "A %s expects a string, another %s or a table.", K::kName, K::kName);

    typename K::rec *r = push_new<K>(L);
    const size_t n = lua_objlen(L, 1);
    r->length = n > (size_t)K::kMax ? K::kMax : (int)n;
    double *elements = K::elements(r);
    for (int k = 0; k < r->length; ++k) {
        lua_rawgeti(L, 1, k + 1);
        elements[k] = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    if (!K::set_field_arg(L, r, nargs >= 2 ? 2 : 0)) {
        lua_settop(L, nargs);
        return luaL_error(L, "%s", K::field_error());
    }
    return 1;
}

template <class K>
int get_index(lua_State *L)
{
    typename K::rec *r = check<K>(L, 1);
    switch (lua_type(L, 2)) {
    case LUA_TNUMBER: {
        const int64_t k = tq_timeline_double_to_i64(lua_tonumber(L, 2));
        if (k >= 1 && k <= clamp_len(r->length, K::kMax))
            lua_pushnumber(L, K::elements(r)[k - 1]);
        else
            lua_pushnil(L);
        return 1;
    }
    case LUA_TSTRING: {
        size_t len = 0;
        const char *key = lua_tolstring(L, 2, &len);
        if (K::push_field(L, r, key, len))
            return 1;
        // Methods live in the metatable, read raw.
        lua_getmetatable(L, 1);
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        return 1;
    }
    default: lua_pushnil(L); return 1;
    }
}

template <class K>
int new_index(lua_State *L)
{
    typename K::rec *r = check<K>(L, 1);
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const int64_t k = tq_timeline_double_to_i64(lua_tonumber(L, 2));
        if (k >= 1 && k <= clamp_len(r->length, K::kMax))
            K::elements(r)[k - 1] = lua_tonumber(L, 3);
        return 0;
    }
    return K::set_key(L, r);
}

template <class K>
int objlen(lua_State *L)
{
    lua_pushinteger(L, clamp_len(check<K>(L, 1)->length, K::kMax));
    return 1;
}

template <class K>
int tostr(lua_State *L)
{
    char text[kTextSize];
    const int n = K::get_string(check<K>(L, 1), text, kTextSize);
    lua_pushlstring(L, text, n <= 0 ? 0 : (n < kTextSize ? (size_t)n : (size_t)kTextSize - 1));
    return 1;
}

enum order { kEq, kLt, kGt, kLe, kGe };

template <class K, order O>
int compare(lua_State *L)
{
    const int c = K::cmp(check<K>(L, 1), check<K>(L, 2));
    bool v = false;
    switch (O) {
    case kEq: v = c == 0; break;
    case kLt: v = c < 0; break;
    case kGt: v = c > 0; break;
    case kLe: v = c <= 0; break;
    case kGe: v = c >= 0; break;
    }
    lua_pushboolean(L, v);
    return 1;
}

// Called as obj:resize(n): the object is the second-last argument and n the last.
template <class K>
int resize(lua_State *L)
{
    const int top = lua_gettop(L);
    if (top < 2) {
        // Raises for the object or, when the object is there, for the missing length.
        check<K>(L, 1);
        luaL_checknumber(L, 2);
    }
    typename K::rec *r = check<K>(L, top - 1);
    const int64_t n = tq_timeline_double_to_i64(luaL_checknumber(L, top));
    if (n > K::kMax)
        return luaL_error(L, "Exceeding the maximum length of a %s.", K::kName);
    if (n < 0)
        return luaL_argerror(L, top, "length below 0");
    r->length = (int)n;
    return 0;
}

template <double (*F)(const tq_timeline_tuning *, double)>
int tuning_method(lua_State *L)
{
    const tq_timeline_tuning *t = check<tuning_kind>(L, 1);
    lua_pushnumber(L, F(t, luaL_checknumber(L, 2)));
    return 1;
}

template <double (*F)(const tq_timeline_scale *, double)>
int scale_method(lua_State *L)
{
    const tq_timeline_scale *s = check<scale_kind>(L, 1);
    lua_pushnumber(L, F(s, luaL_checknumber(L, 2)));
    return 1;
}

// Through the given tuning object, or twelve-tone equal temperament without one.
template <double (*F)(const tq_timeline_scale *, const tq_timeline_tuning *, double)>
int scale_tuning_method(lua_State *L)
{
    const tq_timeline_scale *s = check<scale_kind>(L, 1);
    const double x = luaL_checknumber(L, 2);
    const tq_timeline_tuning *t = lua_isnoneornil(L, 3) ? tq_timeline_get_tuning(0) : check<tuning_kind>(L, 3);
    lua_pushnumber(L, F(s, t, x));
    return 1;
}

const luaL_Reg kTuningRows[] = {
    {"__index", get_index<tuning_kind>},
    {"__newindex", new_index<tuning_kind>},
    {"__len", objlen<tuning_kind>},
    {"__tostring", tostr<tuning_kind>},
    {"__eq", compare<tuning_kind, kEq>},
    {"__lt", compare<tuning_kind, kLt>},
    {"__gt", compare<tuning_kind, kGt>},
    {"__le", compare<tuning_kind, kLe>},
    {"__ge", compare<tuning_kind, kGe>},
    {"semitone_to_note", tuning_method<tq_timeline_tuning_semitone_to_note>},
    {"note_to_semitone", tuning_method<tq_timeline_tuning_note_to_semitone>},
    {"resize", resize<tuning_kind>},
    {nullptr, nullptr},
};

const luaL_Reg kScaleRows[] = {
    {"__index", get_index<scale_kind>},
    {"__newindex", new_index<scale_kind>},
    {"__len", objlen<scale_kind>},
    {"__tostring", tostr<scale_kind>},
    {"__eq", compare<scale_kind, kEq>},
    {"__lt", compare<scale_kind, kLt>},
    {"__gt", compare<scale_kind, kGt>},
    {"__le", compare<scale_kind, kLe>},
    {"__ge", compare<scale_kind, kGe>},
    {"note_to_step", scale_method<tq_timeline_scale_note_to_step>},
    {"note_to_degree", scale_method<tq_timeline_scale_note_to_degree>},
    {"step_to_note", scale_method<tq_timeline_scale_step_to_note>},
    {"step_to_degree", scale_method<tq_timeline_scale_step_to_degree>},
    {"step_to_semitone", scale_tuning_method<tq_timeline_scale_step_to_semitone>},
    {"degree_to_note", scale_method<tq_timeline_scale_degree_to_note>},
    {"degree_to_step", scale_method<tq_timeline_scale_degree_to_step>},
    {"degree_to_semitone", scale_tuning_method<tq_timeline_scale_degree_to_semitone>},
    {"resize", resize<scale_kind>},
    {nullptr, nullptr},
};

const luaL_Reg kChordRows[] = {
    {"__index", get_index<chord_kind>},
    {"__newindex", new_index<chord_kind>},
    {"__len", objlen<chord_kind>},
    {"__tostring", tostr<chord_kind>},
    {"__eq", compare<chord_kind, kEq>},
    {"__lt", compare<chord_kind, kLt>},
    {"__gt", compare<chord_kind, kGt>},
    {"__le", compare<chord_kind, kLe>},
    {"__ge", compare<chord_kind, kGe>},
    {"resize", resize<chord_kind>},
    {nullptr, nullptr},
};

} // namespace

const luaL_Reg TQ_TIMELINE_LUA_MUSIC_FUNCS_[] = {
    {"tuning_new", tq_timeline_lua_tuning_new_},
    {"scale_new", tq_timeline_lua_scale_new_},
    {"chord_new", tq_timeline_lua_chord_new_},
    {nullptr, nullptr},
};

int tq_timeline_lua_music_open_(lua_State *L)
{
    push_meta(L, tuning_kind::kName, kTuningRows);
    push_meta(L, scale_kind::kName, kScaleRows);
    push_meta(L, chord_kind::kName, kChordRows);
    lua_pop(L, 3);
    return 0;
}

tq_timeline_tuning *tq_timeline_lua_to_tuning(lua_State *L, int index)
{
    return (tq_timeline_tuning *)test_udata(L, index, tuning_kind::kName);
}

tq_timeline_scale *tq_timeline_lua_to_scale(lua_State *L, int index)
{
    return (tq_timeline_scale *)test_udata(L, index, scale_kind::kName);
}

tq_timeline_chord *tq_timeline_lua_to_chord(lua_State *L, int index)
{
    return (tq_timeline_chord *)test_udata(L, index, chord_kind::kName);
}

// clang-format off
int tq_timeline_lua_tuning_new_(lua_State *L) { return construct<tuning_kind>(L); }
int tq_timeline_lua_scale_new_(lua_State *L) { return construct<scale_kind>(L); }
int tq_timeline_lua_chord_new_(lua_State *L) { return construct<chord_kind>(L); }
// clang-format on
