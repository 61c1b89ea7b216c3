// Lua value bridge. Lua errors unwind with longjmp through these frames, so every local here
// is trivially destructible, and every engine-side read of a script-owned table is raw.
#include "scripting/lua_bridge.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/status.h"
#include "scripting/scripting_internal.h"
#include "timeline/osc_dispatch.h"

namespace {

constexpr int kMaxValues = TQ_TIMELINE_LUA_MAX_VALUES;
// Longest address osc_encode hands to the encoder.
constexpr int kMaxAddress = 1024;
// Tables nested deeper than this print as {...}; it also bounds the printer's recursion.
constexpr int kMaxPrintDepth = 32;
// The JSON reader's own nesting limit; trees built by hand are held to it too.
constexpr int kMaxJsonDepth = 1000;

// The letters the bridge converts in every direction.
bool supported(char letter)
{
    return letter != '\0' && std::strchr("FTNbcdfhirst", letter) != nullptr;
}

// A NaN gives 0, values beyond the range saturate (negative values give 0).
uint64_t to_u64(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 18446744073709551615.0)
        return UINT64_MAX;
    return (uint64_t)v;
}

// Characters of a string slot: up to its zero byte, bounded by its length when it has one.
size_t slot_strlen(const tq_timeline_osc_str &s)
{
    if (s.data == nullptr)
        return 0;
    return s.len > 0 ? strnlen(s.data, (size_t)s.len) : std::strlen(s.data);
}

// Pushes the value of a number letter (i, h, d, f) or nil (N); false for any other letter.
inline bool push_number(lua_State *L, char letter, const tq_timeline_osc_value &v)
{
    switch (letter) {
    case 'i': lua_pushnumber(L, (lua_Number)v.i); return true;
    case 'h': lua_pushnumber(L, (lua_Number)v.h); return true;
    case 'd': lua_pushnumber(L, v.d); return true;
    case 'f': lua_pushnumber(L, (lua_Number)v.f); return true;
    case 'N': lua_pushnil(L); return true;
    default: return false;
    }
}

// Pushes the Lua value of one slot. false (nothing pushed) for N and for a letter the bridge
// does not convert. t_signed reads t as a signed 64-bit integer (osc_decode).
bool push_slot(lua_State *L, char letter, const tq_timeline_osc_value &v, bool t_signed)
{
    switch (letter) {
    case 'F': lua_pushboolean(L, 0); return true;
    case 'T': lua_pushboolean(L, 1); return true;
    case 'b': tq_timeline_scripting_lua_push_blob(L, v.b.data, v.b.len > 0 ? (size_t)v.b.len : 0); return true;
    case 'c': lua_pushnumber(L, (lua_Number)(signed char)v.c); return true;
    case 'd': lua_pushnumber(L, v.d); return true;
    case 'f': lua_pushnumber(L, (lua_Number)v.f); return true;
    case 'h': lua_pushnumber(L, (lua_Number)v.h); return true;
    case 'i': lua_pushnumber(L, (lua_Number)v.i); return true;
    case 'r': lua_pushnumber(L, (lua_Number)v.r); return true;
    case 's': lua_pushlstring(L, v.s.data ? v.s.data : "", slot_strlen(v.s)); return true;
    case 't': lua_pushnumber(L, t_signed ? (lua_Number)(int64_t)v.t : (lua_Number)v.t); return true;
    default: return false; // N leaves its place empty; other letters are not converted
    }
}

// osc_encode: argument idx to the slot of its letter, raising the library's errors.
void check_slot(lua_State *L, int idx, char letter, tq_timeline_osc_value *v)
{
    std::memset(v, 0, sizeof *v);
    switch (letter) {
    case 'F':
    case 'T': v->tf = letter == 'T'; return;
    case 'N': return;
    case 'b': {
        void *p = luaL_checkudata(L, idx, TQ_TIMELINE_LUA_BLOB_META);
        const size_t n = lua_objlen(L, idx);
        v->b.len = n > (size_t)TQ_TIMELINE_OSC_MAX_PART_LEN ? TQ_TIMELINE_OSC_MAX_PART_LEN : (int32_t)n;
        v->b.data = (const uint8_t *)p;
        return;
    }
    case 'c': {
        const int64_t x = tq_timeline_double_to_i64(luaL_checknumber(L, idx));
        v->c = (char)(x < -128 ? -128 : (x > 127 ? 127 : x));
        return;
    }
    case 'd': v->d = luaL_checknumber(L, idx); return;
    case 'f': v->f = (float)luaL_checknumber(L, idx); return;
    case 'h': v->h = tq_timeline_double_to_i64(luaL_checknumber(L, idx)); return;
    case 'i': v->i = tq_timeline_double_to_i32(luaL_checknumber(L, idx)); return;
    case 'r': {
        const int64_t x = tq_timeline_double_to_i64(luaL_checknumber(L, idx));
        v->r = (uint32_t)(x < 0 ? 0 : (x > (int64_t)UINT32_MAX ? (int64_t)UINT32_MAX : x));
        return;
    }
    case 's': {
        const char *s = luaL_checkstring(L, idx);
        const size_t n = std::strlen(s);
        v->s.len = n > (size_t)TQ_TIMELINE_OSC_MAX_PART_LEN ? TQ_TIMELINE_OSC_MAX_PART_LEN : (int32_t)n;
        v->s.data = s;
        return;
    }
    case 't': v->t = (uint64_t)tq_timeline_double_to_i64(luaL_checknumber(L, idx)); return;
    default: luaL_error(L, "Invalid/unsupported type '%c' for arg %d.", letter, idx);
    }
}

// Table to event: the list entry at the top of the stack (left there, so that a string
// stays alive until the message is encoded) to the slot of its letter. Non-numbers give 0.
void entry_slot(lua_State *L, char letter, tq_timeline_osc_value *v)
{
    std::memset(v, 0, sizeof *v);
    const double x = lua_tonumber(L, -1);
    switch (letter) {
    case 'F':
    case 'T': v->tf = letter == 'T'; return;
    case 'b': {
        const int type = lua_type(L, -1);
        if (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA) {
            const size_t n = lua_objlen(L, -1);
            v->b.len = n > (size_t)TQ_TIMELINE_OSC_MAX_PART_LEN ? TQ_TIMELINE_OSC_MAX_PART_LEN : (int32_t)n;
            v->b.data = n > 0 ? (const uint8_t *)lua_touserdata(L, -1) : nullptr;
        }
        return;
    }
    case 'c': v->c = (char)(uint8_t)(tq_timeline_double_to_i32(x) & 0xff); return;
    case 'd': v->d = x; return;
    case 'f': v->f = (float)x; return;
    case 'h': v->h = tq_timeline_double_to_i64(x); return;
    case 'i': v->i = tq_timeline_double_to_i32(x); return;
    case 'r': v->r = (uint32_t)(uint64_t)tq_timeline_double_to_i64(x); return;
    case 's': {
        const int type = lua_type(L, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            size_t n = 0;
            v->s.data = lua_tolstring(L, -1, &n); // converts only the stack copy
            v->s.len = n > (size_t)TQ_TIMELINE_OSC_MAX_PART_LEN ? TQ_TIMELINE_OSC_MAX_PART_LEN : (int32_t)n;
        }
        return;
    }
    case 't': v->t = to_u64(x); return;
    default: return; // N
    }
}

void raise_osc_error(lua_State *L, int code)
{
    luaL_error(L, "Invalid OSC data (%d): %s", code, tq_timeline_string_err(code));
}

// ---- Keys --------------------------------------------------------------------------------
//
// The keys of event and message tables stay interned in one table of the registry, so that a
// conversion pushes each with an array read instead of hashing its name again. The same
// table keeps a Lua function that makes event tables: it copies a template that has every
// key already, where setting ten new keys one by one from C costs a hash insertion each.

enum key_id {
    kKeyType = 1,
    kKeyOffset,
    kKeyDuration,
    kKeyPriority,
    kKeyIsTheme,
    kKeyLaneIndex,
    kKeySinkIndex,
    kKeyAddress,
    kKeyTypetag,
    kKeyValues,
};
const char *const kKeyNames[] = {"",           "type",       "offset",  "duration", "priority", "is_theme",
                                 "lane_index", "sink_index", "address", "typetag",  "values"};
constexpr int kKeyCount = kKeyValues;
constexpr int kMakerSlot = kKeyCount + 1;
// The registry slot of that table: a negative integer, which luaL_ref (positive) and
// LuaJIT itself (names) never use.
constexpr int kKeysSlot = -1000;

// Arguments in key order; the last three are nil (so absent) for an event without a message.
const char *const kMaker =
    "return function(a, b, c, d, e, f, g, h, i, j) "
    "local t = {type = 0, offset = 0, duration = 0, priority = 0, is_theme = false, lane_index = 0, sink_index = 0, "
    "address = false, typetag = false, values = false} "
    "t.type = a t.offset = b t.duration = c t.priority = d t.is_theme = e t.lane_index = f t.sink_index = g "
    "t.address = h t.typetag = i t.values = j "
    "return t end";

// Pushes the key table, making it on first use; its absolute index. Raises only when memory
// runs out (the first time).
int push_keys(lua_State *L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, kKeysSlot);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, kKeyCount, 0);
        for (int k = 1; k <= kKeyCount; ++k) {
            lua_pushstring(L, kKeyNames[k]);
            lua_rawseti(L, -2, k);
        }
        luaL_loadstring(L, kMaker);
        lua_call(L, 0, 1);
        lua_rawseti(L, -2, kMakerSlot);
        lua_pushvalue(L, -1);
        lua_rawseti(L, LUA_REGISTRYINDEX, kKeysSlot);
    }
    return lua_gettop(L);
}

void push_key(lua_State *L, int keys, key_id key)
{
    lua_rawgeti(L, keys, key);
}

void set_lstring(lua_State *L, int keys, key_id key, const char *text, size_t len)
{
    push_key(L, keys, key);
    lua_pushlstring(L, text ? text : "", text ? len : 0);
    lua_rawset(L, -3);
}

// One message decoded into at most 128 value slots, strings and blobs pointing into it.
struct decoded_message {
    tq_timeline_osc_value values[kMaxValues];
    const char *address;
    const char *letters;
    int address_len;
    int count;   // type letters
    int decoded; // values decoded
};

// The decoder's result: the bytes consumed or a negative code.
int decode_message(const uint8_t *msg, int size, decoded_message *m)
{
    m->address = nullptr;
    m->letters = nullptr;
    m->address_len = 0;
    m->count = 0;
    m->decoded = 0;
    return tq_timeline_osc_message_decode(msg, size, &m->address, &m->address_len, &m->letters, &m->count, kMaxValues,
                                          m->values, &m->decoded);
}

// The message table of osc_decode and the OSC keys of an event table share their layout:
// address, typetag without ",", and the values, entry k + 1 holding letter k's value (N and
// letters that do not convert leave it empty), into the table at the top of the stack.
void set_head(lua_State *L, int keys, const decoded_message &m)
{
    set_lstring(L, keys, kKeyAddress, m.address, (size_t)m.address_len);
    set_lstring(L, keys, kKeyTypetag, m.letters, (size_t)m.count);
}

void push_value_list(lua_State *L, const decoded_message &m, int n, bool t_signed)
{
    for (int k = 0; k < n; ++k)
        if (push_slot(L, m.letters[k], m.values[k], t_signed))
            lua_rawseti(L, -2, k + 1);
}

// ---- Table reads (raw) --------------------------------------------------------------------

// The field key of the table at t as a number (a string that reads as one counts), else def.
double field_number(lua_State *L, int t, int keys, key_id key, double def)
{
    push_key(L, keys, key);
    lua_rawget(L, t);
    const double v = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : def;
    lua_pop(L, 1);
    return v;
}

bool field_bool(lua_State *L, int t, int keys, key_id key)
{
    push_key(L, keys, key);
    lua_rawget(L, t);
    const bool v = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return v;
}

// Pushes the field key of the table at t and returns its text when it is a string or number
// (the pushed copy is converted, the table is not); otherwise "" with length 0.
const char *field_text(lua_State *L, int t, int keys, key_id key, size_t *len)
{
    push_key(L, keys, key);
    lua_rawget(L, t);
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
        return lua_tolstring(L, -1, len);
    *len = 0;
    return "";
}

int clamp_len(size_t n)
{
    return n > (size_t)INT_MAX ? INT_MAX : (int)n;
}

// Encodes the OSC keys of the table at t into msg. The message size or a negative code. The
// values it reads are pushed above t and stay there; the caller restores the stack.
int encode_event_message(lua_State *L, int t, int keys, uint8_t *msg)
{
    if (!lua_checkstack(L, kMaxValues + 8))
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    size_t address_len = 0;
    size_t tags_len = 0;
    const char *address = field_text(L, t, keys, kKeyAddress, &address_len);
    const char *tags = field_text(L, t, keys, kKeyTypetag, &tags_len);
    push_key(L, keys, kKeyValues);
    lua_rawget(L, t);
    const int list = lua_gettop(L);
    const size_t list_len = lua_istable(L, list) ? lua_objlen(L, list) : 0;

    size_t count = tags_len < list_len ? tags_len : list_len;
    if (count > (size_t)kMaxValues)
        count = kMaxValues;
    tq_timeline_osc_value values[kMaxValues];
    for (size_t k = 0; k < count; ++k) {
        if (!supported(tags[k]))
            return TQ_TIMELINE_ERR_CONVERSION;
        lua_rawgeti(L, list, (int)k + 1);
        entry_slot(L, tags[k], &values[k]);
    }
    return tq_timeline_osc_message_encode(msg, TQ_TIMELINE_LUA_EVENT_MSG_SIZE, address, clamp_len(address_len), tags,
                                          (int)count, values, nullptr);
}

// ---- Pretty printer -----------------------------------------------------------------------

struct printer {
    char *buf;
    int64_t size; // 0 when nothing may be written
    int64_t len;  // full length so far
    const void *path[kMaxPrintDepth];
    int depth;
    bool cut; // stop once the buffer is full, not counting the rest
};

// Whether a cut printer has filled its buffer: nothing further is looked at.
bool full(const printer &p)
{
    return p.cut && p.len >= p.size - 1;
}

void put(printer &p, const char *s, size_t n)
{
    if (p.len < p.size - 1) {
        const int64_t room = p.size - 1 - p.len;
        std::memcpy(p.buf + p.len, s, (int64_t)n < room ? n : (size_t)room);
    }
    p.len += (int64_t)n;
}

void putf(printer &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void putf(printer &p, const char *fmt, ...)
{
    char tmp[96];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n > 0)
        put(p, tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
}

// The text Lua's own conversion gives a number, without making a Lua string.
void put_number(printer &p, double v)
{
    if (std::isnan(v))
        put(p, std::signbit(v) ? "-nan" : "nan", std::signbit(v) ? 4 : 3);
    else if (std::isinf(v))
        put(p, v < 0 ? "-inf" : "inf", v < 0 ? 4 : 3);
    else
        putf(p, "%.14g", v);
}

void put_quoted(printer &p, const char *s, size_t n)
{
    put(p, "\"", 1);
    if (p.cut && (int64_t)n > p.size)
        n = (size_t)p.size; // what fits is all a cut printer shows
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] != '"')
            continue;
        put(p, s + run, i - run);
        put(p, "\\\"", 2);
        run = i + 1;
    }
    put(p, s + run, n - run);
    put(p, "\"", 1);
}

void render(lua_State *L, int idx, printer &p);

void render_table(lua_State *L, int idx, printer &p)
{
    const void *self = lua_topointer(L, idx);
    for (int d = 0; d < p.depth; ++d) {
        if (p.path[d] == self) {
            put(p, "<cycle>", 7);
            return;
        }
    }
    if (p.depth >= kMaxPrintDepth || !lua_checkstack(L, 4)) {
        put(p, "{...}", 5);
        return;
    }
    p.path[p.depth++] = self;
    put(p, "{", 1);
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        const int key = lua_gettop(L) - 1;
        if (full(p)) {
            lua_pop(L, 2);
            break;
        }
        if (!first)
            put(p, ", ", 2);
        first = false;
        const int key_type = lua_type(L, key);
        if (key_type == LUA_TSTRING && !lua_isnumber(L, key)) {
            size_t n = 0;
            const char *s = lua_tolstring(L, key, &n); // already a string: not converted
            put(p, s, n);
            put(p, "=", 1);
        } else if (key_type != LUA_TNUMBER && key_type != LUA_TSTRING) {
            render(L, key, p);
            put(p, "=", 1);
        }
        render(L, key + 1, p);
        lua_pop(L, 1);
    }
    --p.depth;
    put(p, "}", 1);
}

void render(lua_State *L, int idx, printer &p)
{
    switch (lua_type(L, idx)) {
    case LUA_TNIL: put(p, "nil", 3); break;
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, idx))
            put(p, "true", 4);
        else
            put(p, "false", 5);
        break;
    case LUA_TLIGHTUSERDATA: putf(p, "<lightuserdata %p>", lua_touserdata(L, idx)); break;
    case LUA_TNUMBER: put_number(p, lua_tonumber(L, idx)); break;
    case LUA_TSTRING: {
        size_t n = 0;
        const char *s = lua_tolstring(L, idx, &n);
        put_quoted(p, s, n);
        break;
    }
    case LUA_TTABLE: render_table(L, idx, p); break;
    case LUA_TFUNCTION: putf(p, "<function %p>", lua_topointer(L, idx)); break;
    case LUA_TUSERDATA: putf(p, "<userdata %p %zu>", lua_touserdata(L, idx), lua_objlen(L, idx)); break;
    case LUA_TTHREAD: putf(p, "<thread %p>", lua_topointer(L, idx)); break;
    case LUA_TNONE: put(p, "<none>", 6); break;
    default: putf(p, "<%s %p>", lua_typename(L, lua_type(L, idx)), lua_topointer(L, idx)); break;
    }
}

// ---- JSON ---------------------------------------------------------------------------------

// The work of pushing a tree is charged as it goes, a step a node and a byte of text, in
// batches: a document of megabytes runs out of budget part way instead of being built whole.
constexpr int64_t kJsonBatch = 4096;

struct json_push {
    lua_State *L;
    int64_t pending; // steps not yet charged
};

void charge_json(json_push *p, size_t steps)
{
    p->pending += (int64_t)steps;
    if (p->pending >= kJsonBatch) {
        const int64_t steps_now = p->pending;
        p->pending = 0;
        tq_timeline_lua_charge_(p->L, steps_now);
    }
}

int push_json(json_push *p, const cJSON *node, int depth)
{
    lua_State *L = p->L;
    if (node == nullptr || depth > kMaxJsonDepth || !lua_checkstack(L, 3))
        return -1;
    charge_json(p, 1);
    switch (node->type & 0xff) {
    case cJSON_False: lua_pushboolean(L, 0); return 0;
    case cJSON_True: lua_pushboolean(L, 1); return 0;
    case cJSON_NULL: lua_pushnil(L); return 0;
    case cJSON_Number: lua_pushnumber(L, node->valuedouble); return 0;
    case cJSON_String: {
        const char *text = node->valuestring ? node->valuestring : "";
        const size_t length = strlen(text);
        charge_json(p, length);
        lua_pushlstring(L, text, length);
        return 0;
    }
    case cJSON_Array:
    case cJSON_Object: break;
    default: return -1;
    }
    const bool object = (node->type & 0xff) == cJSON_Object;
    const int base = lua_gettop(L);
    lua_newtable(L);
    int k = 0;
    for (const cJSON *child = node->child; child != nullptr; child = child->next) {
        ++k;
        if (object && child->string == nullptr) {
            lua_settop(L, base);
            return -1;
        }
        if (object) {
            const size_t length = strlen(child->string);
            charge_json(p, length);
            lua_pushlstring(L, child->string, length);
        }
        if (push_json(p, child, depth + 1) < 0) {
            lua_settop(L, base);
            return -1;
        }
        // A null leaves its key or position empty.
        if (object)
            lua_rawset(L, -3);
        else
            lua_rawseti(L, -2, k);
    }
    return 0;
}

int absolute(lua_State *L, int index)
{
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

} // namespace

const luaL_Reg TQ_TIMELINE_LUA_BRIDGE_FUNCS_[] = {
    {"osc_encode", tq_timeline_scripting_lua_osc_encode},
    {"osc_decode", tq_timeline_scripting_lua_osc_decode},
    {nullptr, nullptr},
};

int tq_timeline_scripting_lua_bridge_open_(lua_State *L)
{
    luaL_newmetatable(L, TQ_TIMELINE_LUA_BLOB_META);
    push_keys(L);
    lua_pop(L, 2);
    return 0;
}

int tq_timeline_scripting_lua_push_blob(lua_State *L, const void *data, size_t len)
{
    if (data == nullptr)
        len = 0;
    void *p = lua_newuserdata(L, len);
    if (len > 0)
        std::memcpy(p, data, len);
    luaL_newmetatable(L, TQ_TIMELINE_LUA_BLOB_META); // made on first use, pushed either way
    lua_setmetatable(L, -2);
    return 1;
}

const uint8_t *tq_timeline_scripting_lua_to_blob(lua_State *L, int index, size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    index = absolute(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    luaL_getmetatable(L, TQ_TIMELINE_LUA_BLOB_META);
    const bool blob = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (!blob)
        return nullptr;
    if (out_len)
        *out_len = lua_objlen(L, index);
    return (const uint8_t *)lua_touserdata(L, index);
}

int tq_timeline_scripting_lua_osc_encode(lua_State *L)
{
    const char *address = luaL_checkstring(L, 1);
    size_t n = 0;
    const char *tags = luaL_checklstring(L, 2, &n);
    if (n > 0 && tags[0] == ',') {
        ++tags;
        --n;
    }
    if (n > (size_t)kMaxValues)
        return luaL_error(L, "Typetag is too long (max %d).", kMaxValues);
    const int given = lua_gettop(L) - 2;
    if (given != (int)n)
        return luaL_error(L, "Number of arguments does not match typetag (want %d got %d).", (int)n, given);

    tq_timeline_osc_value values[kMaxValues];
    for (int k = 0; k < (int)n; ++k)
        check_slot(L, k + 3, tags[k], &values[k]);

    const int size = tq_timeline_osc_message_encode(nullptr, 0, address, kMaxAddress, tags, (int)n, values, nullptr);
    if (size < 0)
        raise_osc_error(L, size);
    void *blob = lua_newuserdata(L, (size_t)size);
    luaL_newmetatable(L, TQ_TIMELINE_LUA_BLOB_META);
    lua_setmetatable(L, -2);
    const int written =
        tq_timeline_osc_message_encode((uint8_t *)blob, size, address, kMaxAddress, tags, (int)n, values, nullptr);
    if (written != size)
        raise_osc_error(L, written < 0 ? written : TQ_TIMELINE_ERR_OSC_SIZE);
    lua_pushinteger(L, size);
    return 2;
}

int tq_timeline_scripting_lua_osc_decode(lua_State *L)
{
    const uint8_t *msg = (const uint8_t *)luaL_checkudata(L, 1, TQ_TIMELINE_LUA_BLOB_META);
    const int size = clamp_len(lua_objlen(L, 1));

    decoded_message m;
    const int r = decode_message(msg, size, &m);
    if (r < 0)
        raise_osc_error(L, r);
    const int n = m.count < kMaxValues ? m.count : kMaxValues;
    for (int k = 0; k < n; ++k)
        if (!supported(m.letters[k]))
            return luaL_error(L, "Invalid/unsupported type '%c' at %d.", m.letters[k], k);

    const int keys = push_keys(L);
    lua_createtable(L, n, 2);
    set_head(L, keys, m);
    lua_remove(L, keys);
    push_value_list(L, m, m.decoded < n ? m.decoded : n, true);
    lua_pushinteger(L, r);
    return 2;
}

int tq_timeline_scripting_lua_push_values(lua_State *L, const char *typetag, int n, const tq_timeline_osc_value *values)
{
    if (typetag == nullptr || n <= 0)
        return 0;
    if (typetag[0] == ',')
        ++typetag;
    if (typetag[0] == '\0')
        return 0;
    if (values == nullptr)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // A few slots more than a short typetag needs cost nothing; a long one is counted.
    if (!lua_checkstack(L, n <= LUA_MINSTACK ? n : (int)strnlen(typetag, (size_t)n)))
        return TQ_TIMELINE_ERR_OVERFLOW;
    int k = 0;
    for (; k < n; ++k) {
        if (typetag[k] == '\0')
            return k;
        // Numbers first: they are what calls mostly pass.
        if (push_number(L, typetag[k], values[k]))
            continue;
        if (!push_slot(L, typetag[k], values[k], false)) {
            lua_pop(L, k);
            return TQ_TIMELINE_ERR_CONVERSION;
        }
    }
    return k;
}

int tq_timeline_scripting_lua_push_plain_values(lua_State *L, const char *typetag, int n,
                                                const tq_timeline_osc_value *values)
{
    if (typetag == nullptr || n <= 0)
        return 0;
    if (typetag[0] == ',')
        ++typetag;
    if (values == nullptr && typetag[0] != '\0')
        return -1;
    int k = 0;
    for (; k < n; ++k) {
        const char letter = typetag[k];
        if (letter == '\0')
            return k;
        if (push_number(L, letter, values[k]))
            continue;
        switch (letter) {
        case 'F':
        case 'T':
        case 'c':
        case 'r':
        case 't': push_slot(L, letter, values[k], false); continue;
        default: lua_pop(L, k); return -1;
        }
    }
    return k;
}

int tq_timeline_scripting_lua_peek_values(lua_State *L, char *typetag, int n, tq_timeline_osc_value *values)
{
    if (n <= 0)
        return 0;
    const int top = lua_gettop(L);
    if (n > top)
        return luaL_argerror(L, 1, "fewer values on the stack than asked for");
    for (int k = 0; k < n; ++k) {
        const int idx = top - k;
        char letter = 'N';
        tq_timeline_osc_value v;
        std::memset(&v, 0, sizeof v);
        switch (lua_type(L, idx)) {
        case LUA_TBOOLEAN:
            v.tf = (uint8_t)lua_toboolean(L, idx);
            letter = v.tf ? 'T' : 'F';
            break;
        case LUA_TNUMBER:
            letter = 'd';
            v.d = lua_tonumber(L, idx);
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            letter = 's';
            v.s.data = lua_tolstring(L, idx, &len);
            v.s.len = clamp_len(len);
            break;
        }
        case LUA_TUSERDATA:
            letter = 'b';
            v.b.data = (const uint8_t *)lua_touserdata(L, idx);
            v.b.len = clamp_len(lua_objlen(L, idx));
            break;
        default: break;
        }
        if (typetag)
            typetag[k] = letter;
        if (values)
            values[k] = v;
    }
    return n;
}

int tq_timeline_scripting_lua_push_event(lua_State *L, const tq_timeline_event *event)
{
    if (event == nullptr)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int keys = push_keys(L);
    lua_rawgeti(L, keys, kMakerSlot);
    lua_pushnumber(L, (double)event->type);
    lua_pushnumber(L, (double)event->offset);
    lua_pushnumber(L, (double)event->duration);
    lua_pushnumber(L, (double)event->priority);
    lua_pushboolean(L, event->is_theme != 0);
    lua_pushnumber(L, (double)event->lane_index);
    lua_pushnumber(L, (double)event->sink_index);

    const tq_timeline_refcounted *payload = event->payload;
    const tq_timeline_osc_data *data = (const tq_timeline_osc_data *)payload;
    decoded_message m;
    if (event->type == TQ_TIMELINE_EVENT_TYPE_OSC && payload != nullptr && payload->free == tq_timeline_osc_free_ &&
        data->bytes != nullptr && data->size > 0 && decode_message(data->bytes, data->size, &m) > 0) {
        lua_pushlstring(L, m.address, (size_t)m.address_len);
        lua_pushlstring(L, m.letters, (size_t)m.count);
        lua_createtable(L, m.decoded, 0);
        push_value_list(L, m, m.decoded, false);
        lua_call(L, 10, 1);
    } else {
        lua_call(L, 7, 1);
    }
    lua_remove(L, keys);
    return 1;
}

int tq_timeline_scripting_lua_to_event(lua_State *L, tq_timeline_event *event)
{
    const int t = lua_gettop(L);
    if (t == 0 || !lua_istable(L, t))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int keys = push_keys(L);
    const double type_number = field_number(L, t, keys, kKeyType, TQ_TIMELINE_EVENT_TYPE_OSC);
    const uint32_t type = (uint32_t)tq_timeline_double_to_i32(type_number);
    const int64_t offset = tq_timeline_double_to_i64(field_number(L, t, keys, kKeyOffset, 0));
    const int64_t duration = tq_timeline_double_to_i64(field_number(L, t, keys, kKeyDuration, 0));
    const int32_t priority = tq_timeline_double_to_i32(field_number(L, t, keys, kKeyPriority, 0));
    const bool is_theme = field_bool(L, t, keys, kKeyIsTheme);
    const int32_t lane_index = tq_timeline_double_to_i32(field_number(L, t, keys, kKeyLaneIndex, -1));
    const int32_t sink_index = tq_timeline_double_to_i32(field_number(L, t, keys, kKeySinkIndex, -1));

    int result = 0;
    if (type == TQ_TIMELINE_EVENT_TYPE_OSC) {
        uint8_t msg[TQ_TIMELINE_LUA_EVENT_MSG_SIZE];
        const int size = encode_event_message(L, t, keys, msg);
        lua_settop(L, t);
        if (size < 0 || event == nullptr)
            return size < 0 ? size : 0;
        result = tq_timeline_event_init_osc(event, offset, duration, msg, (uint32_t)size);
        if (result < 0)
            return result;
    } else {
        lua_settop(L, t);
        if (event == nullptr)
            return 0;
        tq_timeline_event_init(event, type, offset, duration, nullptr);
    }
    event->priority = priority;
    event->is_theme = is_theme ? 1 : 0;
    event->lane_index = lane_index;
    event->sink_index = sink_index;
    return result;
}

namespace {

int pretty_print(lua_State *L, int index, char *buffer, int size, bool cut)
{
    printer p;
    p.buf = buffer;
    p.size = buffer != nullptr && size > 0 ? size : 0;
    p.len = 0;
    p.depth = 0;
    p.cut = cut && p.size > 0;
    const int idx = absolute(L, index);
    if (idx <= 0 || idx > lua_gettop(L))
        put(p, "<none>", 6);
    else
        render(L, idx, p);
    if (p.size > 0)
        buffer[p.len < p.size ? p.len : p.size - 1] = '\0';
    if (p.cut && p.len > p.size - 1)
        return (int)(p.size - 1);
    return p.len > INT_MAX ? INT_MAX : (int)p.len;
}

} // namespace

int tq_timeline_lua_pretty_print_(lua_State *L, int index, char *buffer, int size)
{
    return pretty_print(L, index, buffer, size, false);
}

int tq_timeline_lua_pretty_print_cut_(lua_State *L, int index, char *buffer, int size)
{
    return pretty_print(L, index, buffer, size, true);
}

int tq_timeline_push_json_(lua_State *L, const cJSON *node)
{
    json_push p = {L, 0};
    const int r = push_json(&p, node, 0);
    tq_timeline_lua_charge_(L, p.pending);
    return r;
}
