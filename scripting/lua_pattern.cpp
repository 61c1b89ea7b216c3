/*
 * Runs Lua's string.find, match, gmatch and gsub over the standard pattern syntax, charging the
 * script's budget while it matches. A match_state holds the subject, the capture records and the
 * recursion depth. do_match walks the pattern one item at a time and recurses through match
 * wherever backtracking is possible; match caps that depth at TQ_TIMELINE_LUA_PATTERN_DEPTH. Items
 * tried are billed in batches through tq_timeline_lua_charge_, while copies and capture
 * comparisons are billed by bytes. gsub builds its result in a userdata buffer held at a fixed
 * stack slot, and tq_timeline_lua_pattern_open_ installs all four functions into the global string
 * table, overwriting those names.
 */
#include "scripting/lua_pattern.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scripting/scripting_internal.h"

namespace {

constexpr char kEscape = '%';
constexpr const char *kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;
// Length markers for a capture: kUnfinished is one opened but not yet closed, kPosition is a "()"
// capture whose value is its 1-based position; both are negative, so neither can equal a real
// length.
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
// Items tried are charged to the budget in batches of this many, each kItemSteps (the time
// of an instruction is a step; script_rates_bench compares them).
constexpr int64_t kBatch = 256;
// For example, the 256th item tried bills 256 × 3 = 768 steps in one charge.
constexpr int64_t kItemSteps = 3;
// Bytes copied, or compared with a capture, for one step; bytes a plain search (memmem)
// passes over for one step.
constexpr int64_t kBytesPerStep = 8;
constexpr int64_t kSearchBytesPerStep = 64;
// What a replacement function's call costs besides its own instructions.
constexpr int64_t kCallSteps = 32;

struct capture {
    const char *init;
    ptrdiff_t len;
};

// level is the number of capture entries in use and depth the nesting of match calls; both must be
// reset before each attempt at a new start, while steps carries the items not yet billed (always
// below kBatch).
struct match_state {
    const char *src_init;
    const char *src_end;
    lua_State *L;
    int level; // captures open or closed
    int depth; // recursion of do_match
    int64_t steps;
    capture captures[kMaxCaptures];
};

// Counts one item; when the count reaches 256 it bills the batch and starts counting again from
// zero.
void step(match_state *ms)
{
    if (++ms->steps >= kBatch) {
        ms->steps = 0;
        tq_timeline_lua_charge_(ms->L, kBatch * kItemSteps);
    }
}

// One step per 8 bytes, rounded down, plus one: 0 bytes cost 1 step, 20 bytes cost 3.
void charge_bytes(lua_State *L, size_t bytes)
{
    tq_timeline_lua_charge_(L, (int64_t)(bytes / kBytesPerStep) + 1);
}

// Widens through unsigned char so bytes above 127 compare as 128 to 255 and are valid arguments
// for the ctype functions.
int uchar(char c)
{
    return (unsigned char)c;
}

const char *match(match_state *ms, const char *s, const char *p);

// l arrives as the digit character, so subtracting '1' makes "%1" index 0; an index past the
// opened captures, or one whose capture is still open, raises.
int check_capture(match_state *ms, int l)
{
    l -= '1';
    if (l < 0 || l >= ms->level || ms->captures[l].len == kUnfinished)
        return luaL_error(ms->L, "invalid capture index");
    return l;
}

// The innermost capture still open is the one a ")" closes; a ")" with none open raises.
int capture_to_close(match_state *ms)
{
    for (int level = ms->level - 1; level >= 0; level--)
        if (ms->captures[level].len == kUnfinished)
            return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the pointer just past one single-character class: "%x" spans two bytes, a "[...]" set
// runs through its closing "]", anything else is one byte. A "]" right after "[" or "[^" is a
// member, because the test for "]" comes only after a byte is consumed.
const char *class_end(match_state *ms, const char *p)
{
    switch (*p++) {
    case kEscape:
        if (*p == '\0')
            luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^')
            p++;
        do { // look for a ']'
            if (*p == '\0')
                luaL_error(ms->L, "malformed pattern (missing ']')");
            if (*(p++) == kEscape && *p != '\0')
                p++; // skip escapes such as %]
        } while (*p != ']');
        return p + 1;
    default: return p;
    }
}

// A lowercase class letter matches its class and the uppercase one the complement ("%D" is any
// non-digit); any other character matches itself, which is how "%." and "%%" escape.
bool match_class(int c, int cl)
{
    bool res;
    switch (tolower(cl)) {
    case 'a': res = isalpha(c); break;
    case 'c': res = iscntrl(c); break;
    case 'd': res = isdigit(c); break;
    case 'l': res = islower(c); break;
    case 'p': res = ispunct(c); break;
    case 's': res = isspace(c); break;
    case 'u': res = isupper(c); break;
    case 'w': res = isalnum(c); break;
    case 'x': res = isxdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
    }
    return islower(cl) ? res : !res;
}

// p is at the "[" and ec at the closing "]". Members are escapes, ranges such as "a-z" (only when
// a byte follows the "-" before ec) or single bytes; a hit returns sig, so a leading "^" inverts
// the result.
bool match_bracket_class(int c, const char *p, const char *ec)
{
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (match_class(c, uchar(*p)))
                return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p))
                return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool single_match(int c, const char *p, const char *ep)
{
    switch (*p) {
    case '.': return true;
    case kEscape: return match_class(c, uchar(*(p + 1)));
    // ep is just past the class, so ep - 1 is the set's closing "]".
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
    }
}

// "%bxy" succeeds when s starts with x and returns just past the y that brings the open count back
// to zero: "%b()" on "(a(b))c" ends before "c". Each byte scanned counts as an item.
const char *match_balance(match_state *ms, const char *s, const char *p)
{
    if (*p == '\0' || *(p + 1) == '\0')
        luaL_error(ms->L, "unbalanced pattern");
    if (s >= ms->src_end || *s != *p)
        return nullptr;
    const char b = *p;
    const char e = *(p + 1);
    int open = 1;
    while (++s < ms->src_end) {
        step(ms);
        if (*s == e) {
            if (--open == 0)
                return s + 1;
        } else if (*s == b) {
            open++;
        }
    }
    return nullptr;
}

// Counts how many bytes from s match the item, then tries the rest of the pattern (past the suffix
// at ep) at each shorter length down to zero.
const char *max_expand(match_state *ms, const char *s, const char *p, const char *ep)
{
    ptrdiff_t i = 0;
    while (s + i < ms->src_end && single_match(uchar(*(s + i)), p, ep)) {
        step(ms);
        i++;
    }
    // Tries the longest run first, one repetition less each time.
    while (i >= 0) {
        const char *res = match(ms, s + i, ep + 1);
        if (res != nullptr)
            return res;
        i--;
    }
    return nullptr;
}

// The lazy "-": tries the rest of the pattern first and consumes one more matching byte only when
// that fails.
const char *min_expand(match_state *ms, const char *s, const char *p, const char *ep)
{
    for (;;) {
        const char *res = match(ms, s, ep + 1);
        if (res != nullptr)
            return res;
        if (s < ms->src_end && single_match(uchar(*s), p, ep))
            s++;
        else
            return nullptr;
    }
}

// On failure level drops back, so an abandoned branch leaves no capture behind; what is kPosition
// for "()" and kUnfinished otherwise.
const char *start_capture(match_state *ms, const char *s, const char *p, ptrdiff_t what)
{
    const int level = ms->level;
    if (level >= kMaxCaptures)
        luaL_error(ms->L, "too many captures");
    ms->captures[level].init = s;
    ms->captures[level].len = what;
    ms->level = level + 1;
    const char *res = match(ms, s, p);
    if (res == nullptr)
        ms->level--;
    return res;
}

// On failure the length goes back to kUnfinished so backtracking can close the same capture at
// another position.
const char *end_capture(match_state *ms, const char *s, const char *p)
{
    const int l = capture_to_close(ms);
    ms->captures[l].len = s - ms->captures[l].init;
    const char *res = match(ms, s, p);
    if (res == nullptr)
        ms->captures[l].len = kUnfinished;
    return res;
}

// A back-reference such as "%1" needs the captured bytes to appear again at s; only a successful
// comparison is billed.
const char *match_capture(match_state *ms, const char *s, int l)
{
    l = check_capture(ms, l);
    const size_t len = (size_t)ms->captures[l].len;
    if ((size_t)(ms->src_end - s) >= len && memcmp(ms->captures[l].init, s, len) == 0) {
        charge_bytes(ms->L, len);
        return s + len;
    }
    return nullptr;
}

// The frontier item %f[set] at s, p just past the "%f": the pattern after the set when the
// character before s is outside the set and the one at s inside it; NULL otherwise.
const char *frontier(match_state *ms, const char *s, const char *p)
{
    if (*p != '[')
        luaL_error(ms->L, "missing '[' after '%%f' in pattern");
    const char *ep = class_end(ms, p);
    const char previous = s == ms->src_init ? '\0' : *(s - 1);
    // At the end of the subject the string's terminating zero is what follows.
    const char current = s < ms->src_end ? *s : '\0';
    if (match_bracket_class(uchar(previous), p, ep - 1) || !match_bracket_class(uchar(current), p, ep - 1))
        return nullptr;
    return ep;
}

// One pattern item after another; items that may backtrack recurse through match.
const char *do_match(match_state *ms, const char *s, const char *p)
{
    for (;;) {
        step(ms);
        switch (*p) {
        case '(':
            if (*(p + 1) == ')')
                return start_capture(ms, s, p + 2, kPosition);
            return start_capture(ms, s, p + 1, kUnfinished);
        case ')': return end_capture(ms, s, p + 1);
        // The end of the pattern: s is where the match ends.
        case '\0': return s; // end of pattern
        case '$':
            // "$" anchors only as the last pattern character; anywhere else it falls through and
            // matches a literal "$".
            if (*(p + 1) == '\0')
                return s == ms->src_end ? s : nullptr;
            break;
        case kEscape:
            if (*(p + 1) == 'b') {
                s = match_balance(ms, s, p + 2);
                if (s == nullptr)
                    return nullptr;
                // Skips "%b" and its two delimiter characters.
                p += 4;
                continue;
            }
            if (*(p + 1) == 'f') {
                p = frontier(ms, s, p + 2);
                if (p == nullptr)
                    return nullptr;
                continue;
            }
            if (isdigit(uchar(*(p + 1)))) {
                s = match_capture(ms, s, uchar(*(p + 1)));
                if (s == nullptr)
                    return nullptr;
                p += 2;
                continue;
            }
            break;
        default: break;
        }
        // A single pattern item and its repetition suffix.
        const char *ep = class_end(ms, p);
        // At the end of the subject m is false, so no item consumes a byte there.
        const bool m = s < ms->src_end && single_match(uchar(*s), p, ep);
        switch (*ep) {
        // "?" first tries with one byte consumed and falls back to skipping the item.
        case '?': {
            const char *res = m ? match(ms, s + 1, ep + 1) : nullptr;
            if (res != nullptr)
                return res;
            p = ep + 1;
            continue;
        }
        case '*': return max_expand(ms, s, p, ep);
        case '+': return m ? max_expand(ms, s + 1, p, ep) : nullptr;
        case '-': return min_expand(ms, s, p, ep);
        // A plain item loops on without recursing, so only repetitions, optionals and captures
        // deepen the C stack.
        default:
            if (!m)
                return nullptr;
            s++;
            p = ep;
        }
    }
}

// Every nested call counts toward depth, and passing the limit raises a Lua error instead of
// recursing further.
const char *match(match_state *ms, const char *s, const char *p)
{
    if (++ms->depth > TQ_TIMELINE_LUA_PATTERN_DEPTH)
        luaL_error(ms->L, "pattern too complex");
    const char *res = do_match(ms, s, p);
    ms->depth--;
    return res;
}

void prepare(match_state *ms, lua_State *L, const char *s, size_t length)
{
    ms->L = L;
    ms->src_init = s;
    ms->src_end = s + length;
    ms->level = 0;
    ms->depth = 0;
    ms->steps = 0;
}

void push_one_capture(match_state *ms, int i, const char *s, const char *e)
{
    if (i >= ms->level) {
        if (i != 0)
            luaL_error(ms->L, "invalid capture index");
        lua_pushlstring(ms->L, s, (size_t)(e - s)); // the whole match
        return;
    }
    const ptrdiff_t l = ms->captures[i].len;
    if (l == kUnfinished)
        luaL_error(ms->L, "unfinished capture");
    if (l == kPosition)
        lua_pushinteger(ms->L, ms->captures[i].init - ms->src_init + 1);
    else
        lua_pushlstring(ms->L, ms->captures[i].init, (size_t)l);
}

int push_captures(match_state *ms, const char *s, const char *e)
{
    // With no captures and a match range the whole match is the one value; find passes s as NULL,
    // so it pushes nothing extra then.
    const int levels = ms->level == 0 && s != nullptr ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++)
        push_one_capture(ms, i, s, e);
    return levels;
}

// Negative positions count from the end: -1 with length 5 gives 5, and -10 gives 0.
ptrdiff_t relative_position(lua_Integer pos, size_t length)
{
    if (pos < 0)
        pos += (lua_Integer)length + 1;
    return pos >= 0 ? (ptrdiff_t)pos : 0;
}

bool has_specials(const char *p, size_t length)
{
    // strchr also finds a zero byte as the terminator of kSpecials, so zero bytes are excluded
    // explicitly.
    for (size_t k = 0; k < length; ++k)
        if (strchr(kSpecials, p[k]) != nullptr && p[k] != '\0')
            return true;
    return false;
}

int find_aux(lua_State *L, bool find)
{
    size_t l1 = 0, l2 = 0;
    const char *s = luaL_checklstring(L, 1, &l1);
    const char *p = luaL_checklstring(L, 2, &l2);
    // init becomes a zero-based offset clamped to 0..l1, so a start past the end searches the
    // empty tail.
    ptrdiff_t init = relative_position(luaL_optinteger(L, 3, 1), l1) - 1;
    if (init < 0)
        init = 0;
    else if ((size_t)init > l1)
        init = (ptrdiff_t)l1;
    // Like the library, the pattern ends at its first zero byte.
    if (find && (lua_toboolean(L, 4) || !has_specials(p, strlen(p)))) {
        // One step per 64 bytes of remaining subject plus pattern, plus one.
        tq_timeline_lua_charge_(L, (int64_t)((l1 - (size_t)init + l2) / kSearchBytesPerStep) + 1);
        // An empty pattern matches at init itself.
        const char *s2 = l2 == 0 ? s + init : (const char *)memmem(s + init, l1 - (size_t)init, p, l2);
        if (s2 != nullptr) {
            lua_pushinteger(L, s2 - s + 1);
            // The end position is 1-based and inclusive, so a match of "bc" in "abc" gives 2 and
            // 3.
            lua_pushinteger(L, (lua_Integer)(s2 - s + (ptrdiff_t)l2));
            return 2;
        }
    } else {
        match_state ms;
        prepare(&ms, L, s, l1);
        const bool anchor = *p == '^';
        if (anchor)
            p++;
        const char *s1 = s + init;
        do {
            ms.level = 0;
            ms.depth = 0;
            const char *res = match(&ms, s1, p);
            if (res != nullptr) {
                if (find) {
                    lua_pushinteger(L, s1 - s + 1);
                    lua_pushinteger(L, res - s);
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, res);
            }
        } while (s1++ < ms.src_end && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

// The upvalues are the subject, the pattern and the zero-based offset where the next search
// begins.
int gmatch_aux(lua_State *L)
{
    size_t length = 0;
    const char *s = lua_tolstring(L, lua_upvalueindex(1), &length);
    const char *p = lua_tostring(L, lua_upvalueindex(2));
    match_state ms;
    prepare(&ms, L, s, length);
    for (const char *src = s + (size_t)lua_tointeger(L, lua_upvalueindex(3)); src <= ms.src_end; src++) {
        ms.level = 0;
        ms.depth = 0;
        const char *e = match(&ms, src, p);
        if (e != nullptr) {
            lua_Integer next = e - s;
            if (e == src)
                next++; // an empty match moves on at least one position
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return push_captures(&ms, src, e);
        }
    }
    return 0;
}

// ---- the replacement buffer ----
//
// gsub's result grows in a userdata at a fixed stack slot: nothing on the C stack, and an
// error on the way leaves it to the collector.

struct out_buffer {
    lua_State *L;
    int slot;
    char *data;
    size_t size;
    size_t capacity;
};

// The buffer is at least 64 bytes, and its userdata stays at slot while gsub runs, so the
// collector keeps it alive.
void buffer_init(out_buffer *b, lua_State *L, size_t capacity)
{
    b->L = L;
    b->capacity = capacity < 64 ? 64 : capacity;
    b->data = (char *)lua_newuserdata(L, b->capacity);
    b->slot = lua_gettop(L);
    b->size = 0;
}

void buffer_add(out_buffer *b, const char *bytes, size_t n)
{
    // Capacity doubles until n fits: capacity 64, size 60 and n 10 give 128. The larger block
    // takes over the slot, leaving the old one to the collector.
    if (n > b->capacity - b->size) {
        size_t capacity = b->capacity;
        while (n > capacity - b->size) {
            if (capacity > SIZE_MAX / 2)
                luaL_error(b->L, "string too large");
            capacity *= 2;
        }
        char *grown = (char *)lua_newuserdata(b->L, capacity);
        memcpy(grown, b->data, b->size);
        lua_replace(b->L, b->slot);
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, bytes, n);
    b->size += n;
    // Only writes of 2048 bytes or more are billed by size here.
    if (n >= kBatch * kBytesPerStep)
        charge_bytes(b->L, n);
}

// Adds the string or number at the top and pops it.
void buffer_add_value(out_buffer *b)
{
    size_t n = 0;
    const char *text = lua_tolstring(b->L, -1, &n);
    buffer_add(b, text, n);
    lua_pop(b->L, 1);
}

// "%0" adds the whole match, "%1" to "%9" a capture, and "%" before any other byte adds that byte,
// so "%%" gives "%".
void add_replacement_text(match_state *ms, out_buffer *b, const char *s, const char *e)
{
    size_t l = 0;
    const char *news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
        if (news[i] != kEscape) {
            buffer_add(b, news + i, 1);
            continue;
        }
        i++; // a '%' at the very end takes the string's terminating zero, as the library does
        if (!isdigit(uchar(news[i]))) {
            buffer_add(b, news + i, 1);
        } else if (news[i] == '0') {
            buffer_add(b, s, (size_t)(e - s));
        } else {
            push_one_capture(ms, news[i] - '1', s, e);
            buffer_add_value(b);
        }
    }
}

void add_value(match_state *ms, out_buffer *b, const char *s, const char *e)
{
    lua_State *L = ms->L;
    switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING: add_replacement_text(ms, b, s, e); return;
    case LUA_TFUNCTION: {
        tq_timeline_lua_check_stack_(L);
        tq_timeline_lua_charge_(L, kCallSteps);
        lua_pushvalue(L, 3);
        const int n = push_captures(ms, s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        // A metamethod may run here, so this nests like a call.
        tq_timeline_lua_check_stack_(L);
        push_one_capture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default: break;
    }
    // A false or nil result keeps the matched text; a result that is neither string nor number
    // raises.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        lua_pushlstring(L, s, (size_t)(e - s)); // keep the original text
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    buffer_add_value(b);
}

} // namespace

int tq_timeline_lua_pattern_find_(lua_State *L)
{
    return find_aux(L, true);
}

int tq_timeline_lua_pattern_match_(lua_State *L)
{
    return find_aux(L, false);
}

int tq_timeline_lua_pattern_gmatch_(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatch_aux, 3);
    return 1;
}

int tq_timeline_lua_pattern_gsub_(lua_State *L)
{
    size_t srcl = 0;
    const char *src = luaL_checklstring(L, 1, &srcl);
    const char *p = luaL_checkstring(L, 2);
    const int tr = lua_type(L, 3);
    // The default allows one replacement per possible start, the end included.
    const lua_Integer max_s = luaL_optinteger(L, 4, (lua_Integer)srcl + 1);
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    // Trimming to four arguments puts the buffer's userdata at slot 5.
    lua_settop(L, 4);
    const bool anchor = *p == '^';
    if (anchor)
        p++;
    out_buffer b;
    buffer_init(&b, L, srcl + 16);
    match_state ms;
    prepare(&ms, L, src, srcl);
    lua_Integer n = 0;
    while (n < max_s) {
        ms.level = 0;
        ms.depth = 0;
        const char *e = match(&ms, src, p);
        if (e != nullptr) {
            n++;
            add_value(&ms, &b, src, e);
        }
        // After a non-empty match the search resumes at its end; otherwise one byte is copied and
        // skipped, so an empty match never repeats in place: "abc" with "x*" and "-" gives
        // "-a-b-c-" and 4.
        if (e != nullptr && e > src)
            src = e;
        else if (src < ms.src_end)
            buffer_add(&b, src++, 1);
        else
            break;
        if (anchor)
            break;
    }
    // Copies whatever follows the last match or the stop.
    buffer_add(&b, src, (size_t)(ms.src_end - src));
    lua_pushlstring(L, b.data, b.size);
    lua_pushinteger(L, n);
    return 2;
}

void tq_timeline_lua_pattern_open_(lua_State *L)
{
    static const luaL_Reg functions[] = {
        {"find", tq_timeline_lua_pattern_find_},
        {"match", tq_timeline_lua_pattern_match_},
        {"gmatch", tq_timeline_lua_pattern_gmatch_},
        {"gsub", tq_timeline_lua_pattern_gsub_},
    };
    // LUA_GLOBALSINDEX is the Lua 5.1 pseudo-index that LuaJIT keeps for the globals table.
    lua_getfield(L, LUA_GLOBALSINDEX, "string");
    for (const luaL_Reg &f : functions) {
        lua_pushcfunction(L, f.func);
        lua_setfield(L, -2, f.name);
    }
    lua_pop(L, 1);
}
