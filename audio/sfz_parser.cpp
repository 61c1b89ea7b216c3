// SFZ text parser. A single pass over the text: comments, headers, directives and opcodes;
// values inherit from <global> to <master> to <group> to <region> by copying the template
// records, lazily when a lower header first needs them.
#include "audio/sfz_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

constexpr size_t kMaxDefineName = 64;
constexpr size_t kMaxValue = 2048;
constexpr size_t kLoggedSlots = 4096;

enum Level { LV_GLOBAL, LV_MASTER, LV_GROUP, LV_REGION, LV_COUNT };
enum Header { H_NONE, H_CONTROL, H_GLOBAL, H_MASTER, H_GROUP, H_REGION, H_CURVE, H_OTHER };

struct Define {
    char *name; // with its '$'
    char *value;
};

// Open addressing on the name; grows at half load.
struct Defines {
    Define *slots;
    size_t capacity;
    size_t count;
    size_t bytes; // names and values held
};

struct FileId {
    dev_t dev;
    ino_t ino;
};

struct IncludeCache;

struct State {
    tq_sfz_parse_result *out;
    const char *base_dir;
    char default_path[kMaxValue + 1];
    Defines defines;
    FileId chain[TQ_SFZ_MAX_INCLUDE_DEPTH + 1]; // files being read, outermost first
    int chain_length;
    Header header;
    tq_sfz_region_def tmpl[LV_COUNT];
    bool stale[LV_COUNT];     // to be copied from the level above before use
    bool own_curve[LV_COUNT]; // the level's amp_velcurve is its own, not inherited
    int32_t curve;            // the <curve> being read, -1 for none
    int32_t note_offset, octave_offset;
    uint32_t scopes; // polyphony scopes handed out
    uint64_t logged[kLoggedSlots];
    bool failed; // out of memory
    bool full;   // a bound was passed
    IncludeCache *includes;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_word(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Opcode names may hold $NAME pieces that a define completes.
bool is_ident(char c)
{
    return is_word(c) || c == '$';
}

// Compared as it goes, not through strlen(lit): an unknown name meets every entry of the
// tables, and most differ from it in their first character.
bool equals(const char *a, size_t n, const char *lit)
{
    for (size_t i = 0; i < n; i++)
        if (lit[i] != a[i] || lit[i] == '\0')
            return false;
    return lit[n] == '\0';
}

// The length of the literal prefix that name (n bytes) starts with; 0 when it does not.
size_t prefix_of(const char *name, size_t n, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i] != '\0'; i++)
        if (i == n || name[i] != prefix[i])
            return 0;
    return i;
}

uint64_t hash_bytes(const char *s, size_t n, uint64_t h = 1469598103934665603ull)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)s[i]) * 1099511628211ull;
    return h;
}

// True the first time a name of a kind is seen in this instrument, so each is logged once.
bool first_time(State &st, char kind, const char *name, size_t n)
{
    uint64_t h = hash_bytes(name, n, hash_bytes(&kind, 1));
    if (h == 0)
        h = 1;
    for (size_t i = 0, at = (size_t)h % kLoggedSlots; i < kLoggedSlots; i++, at = (at + 1) % kLoggedSlots) {
        if (st.logged[at] == h)
            return false;
        if (st.logged[at] == 0) {
            st.logged[at] = h;
            return true;
        }
    }
    return false; // the set is full: stay quiet
}

// ---- #define table ----

Define *define_find(const Defines &d, const char *name, size_t n)
{
    if (!d.capacity)
        return nullptr;
    for (size_t at = hash_bytes(name, n) & (d.capacity - 1);; at = (at + 1) & (d.capacity - 1)) {
        Define *e = &d.slots[at];
        if (!e->name)
            return nullptr;
        if (strlen(e->name) == n && memcmp(e->name, name, n) == 0)
            return e;
    }
}

bool define_grow(Defines &d)
{
    const size_t cap = d.capacity ? d.capacity * 2 : 64;
    Define *slots = (Define *)calloc(cap, sizeof(Define));
    if (!slots)
        return false;
    for (size_t i = 0; i < d.capacity; i++) {
        const Define &e = d.slots[i];
        if (!e.name)
            continue;
        size_t at = hash_bytes(e.name, strlen(e.name)) & (cap - 1);
        while (slots[at].name)
            at = (at + 1) & (cap - 1);
        slots[at] = e;
    }
    free(d.slots);
    d.slots = slots;
    d.capacity = cap;
    return true;
}

void defines_free(Defines &d)
{
    for (size_t i = 0; i < d.capacity; i++) {
        free(d.slots[i].name);
        free(d.slots[i].value);
    }
    free(d.slots);
    memset(&d, 0, sizeof d);
}

// Copies text into dst (capacity kMaxValue + 1), replacing $NAME with the longest matching
// define. One pass into a separate buffer: a define's value is not expanded again, so no text
// can make it recurse, and a define may use its own earlier value.
void substitute(const State &st, const char *text, size_t n, char *dst)
{
    size_t o = 0;
    for (size_t i = 0; i < n && o < kMaxValue;) {
        if (text[i] == '$' && st.defines.count) {
            size_t run = 0;
            while (i + 1 + run < n && run + 1 < kMaxDefineName && is_word(text[i + 1 + run]))
                run++;
            size_t len = run + 1; // with the '$'
            const Define *best = nullptr;
            while (len > 1 && !(best = define_find(st.defines, text + i, len)))
                len--;
            if (best) {
                for (const char *v = best->value; *v && o < kMaxValue; v++)
                    dst[o++] = *v;
                i += len;
                continue;
            }
        }
        dst[o++] = text[i++];
    }
    dst[o] = 0;
}

void define_set(State &st, const char *name, size_t n, const char *raw, size_t raw_n)
{
    char value[kMaxValue + 1];
    substitute(st, raw, raw_n, value);
    const size_t vn = strlen(value);
    Defines &d = st.defines;
    Define *e = define_find(d, name, n);
    const size_t old = e ? strlen(e->value) : 0;
    const size_t bytes = d.bytes - old + vn + (e ? 0 : n);
    if (bytes > TQ_SFZ_MAX_DEFINE_BYTES) {
        TQ_LOG_WARNING("#define %.*s dropped: the defines pass %zu bytes", (int)n, name,
                       (size_t)TQ_SFZ_MAX_DEFINE_BYTES);
        st.out->dropped++;
        return;
    }
    char *v = strdup(value);
    if (!v) {
        st.failed = true;
        return;
    }
    if (!e) {
        if ((d.count + 1) * 2 > d.capacity && !define_grow(d)) {
            free(v);
            st.failed = true;
            return;
        }
        char *k = strndup(name, n);
        if (!k) {
            free(v);
            st.failed = true;
            return;
        }
        size_t at = hash_bytes(name, n) & (d.capacity - 1);
        while (d.slots[at].name)
            at = (at + 1) & (d.capacity - 1);
        e = &d.slots[at];
        e->name = k;
        d.count++;
    }
    free(e->value);
    e->value = v;
    d.bytes = bytes;
}

// ---- values ----

bool parse_number(const char *v, double *out)
{
    while (is_space(*v))
        v++;
    char *end = nullptr;
    const double d = strtod(v, &end);
    if (end == v || !std::isfinite(d))
        return false;
    *out = d;
    return true;
}

bool parse_float(const char *v, float lo, float hi, float *out)
{
    double d;
    if (!parse_number(v, &d))
        return false;
    *out = (float)(d < lo ? lo : (d > hi ? hi : d));
    return true;
}

bool parse_int(const char *v, int64_t lo, int64_t hi, int64_t *out)
{
    double d;
    if (!parse_number(v, &d))
        return false;
    const int64_t i = tq_timeline_double_to_i64(d);
    *out = i < lo ? lo : (i > hi ? hi : i);
    return true;
}

bool parse_i32(const char *v, int32_t lo, int32_t hi, int32_t *out)
{
    int64_t i;
    if (!parse_int(v, lo, hi, &i))
        return false;
    *out = (int32_t)i;
    return true;
}

bool parse_key_value(const char *v, int32_t *out)
{
    return tq_sfz_parse_key(v, strlen(v), out) == 1;
}

// name is prefix followed by a decimal number below limit: *num set.
bool numbered(const char *name, size_t n, const char *prefix, int limit, int *num)
{
    const size_t p = prefix_of(name, n, prefix);
    if (p == 0 || n <= p || n > p + 4)
        return false;
    int v = 0;
    for (size_t i = p; i < n; i++) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        v = v * 10 + (name[i] - '0');
    }
    if (v >= limit)
        return false;
    *num = v;
    return true;
}

// A name -> row index over constant names, built once: a text of many unknown names then
// costs a hash each, not a walk through every row of the vocabulary. The first row of a
// name wins, as in a walk through the rows.
template <size_t Slots>
class NameIndex {
public:
    void add(const char *name, int row)
    {
        size_t at = hash_bytes(name, strlen(name)) & (Slots - 1);
        for (size_t k = 0; names_[at] && k < Slots; k++, at = (at + 1) & (Slots - 1))
            if (strcmp(names_[at], name) == 0)
                return;
        if (!names_[at]) {
            names_[at] = name;
            rows_[at] = row;
        }
    }

    // The row of the name of n bytes; -1 when it has none.
    int find(const char *name, size_t n) const
    {
        size_t at = hash_bytes(name, n) & (Slots - 1);
        for (size_t k = 0; names_[at] && k < Slots; k++, at = (at + 1) & (Slots - 1))
            if (equals(name, n, names_[at]))
                return rows_[at];
        return -1;
    }

private:
    static_assert((Slots & (Slots - 1)) == 0, "a power of two");
    const char *names_[Slots] = {};
    int rows_[Slots] = {};
};

// The length of the name without the 1 to 4 digits it ends in, and their number (below
// limit); false when it ends in no such number.
bool numbered_stem(const char *name, size_t n, int limit, size_t *stem, int *num)
{
    size_t p = n;
    while (p > 0 && n - p < 5 && name[p - 1] >= '0' && name[p - 1] <= '9')
        p--;
    if (p == n || p == 0 || n - p > 4 || (name[p - 1] >= '0' && name[p - 1] <= '9'))
        return false;
    int v = 0;
    for (size_t i = p; i < n; i++)
        v = v * 10 + (name[i] - '0');
    if (v >= limit)
        return false;
    *stem = p;
    *num = v;
    return true;
}

// Appends dir + '/' + rel to the path text (backslashes become '/'); false when out of memory.
bool add_path(State &st, const char *dir, const char *prefix, const char *rel, uint32_t *offset, uint32_t *length)
{
    tq_sfz_parse_result *r = st.out;
    const size_t need = strlen(dir) + strlen(prefix) + strlen(rel) + 3;
    if (r->paths_length + need > UINT32_MAX)
        return false;
    if (r->paths_length + need > r->paths_capacity) {
        size_t cap = r->paths_capacity ? r->paths_capacity * 2 : 1024;
        while (cap < r->paths_length + need)
            cap *= 2;
        char *p = (char *)realloc(r->paths, cap);
        if (!p)
            return false;
        r->paths = p;
        r->paths_capacity = cap;
    }
    char *dst = r->paths + r->paths_length;
    size_t o = 0;
    // An absolute sample path ignores the directory; an absolute default_path the instrument's.
    const bool rel_absolute = rel[0] == '/' || rel[0] == '\\';
    if (rel_absolute)
        prefix = "";
    const bool absolute = rel_absolute || prefix[0] == '/' || prefix[0] == '\\';
    if (!absolute && dir[0]) {
        for (const char *s = dir; *s; s++)
            dst[o++] = *s == '\\' ? '/' : *s;
        if (dst[o - 1] != '/')
            dst[o++] = '/';
    }
    for (const char *s = prefix; *s; s++)
        dst[o++] = *s == '\\' ? '/' : *s;
    for (const char *s = rel; *s; s++)
        dst[o++] = *s == '\\' ? '/' : *s;
    dst[o] = 0;
    *offset = (uint32_t)r->paths_length;
    *length = (uint32_t)o;
    r->paths_length += o + 1;
    return true;
}

struct GeneratorName {
    const char *name;
    int generator;
};
const GeneratorName kGenerators[] = {
    {"*sine", TQ_SFZ_GEN_SINE},         {"*saw", TQ_SFZ_GEN_SAW},      {"*square", TQ_SFZ_GEN_SQUARE},
    {"*triangle", TQ_SFZ_GEN_TRIANGLE}, {"*tri", TQ_SFZ_GEN_TRIANGLE}, {"*noise", TQ_SFZ_GEN_NOISE},
    {"*silence", TQ_SFZ_GEN_SILENCE},
};

bool set_sample(State &st, tq_sfz_region_def *def, const char *value)
{
    if (value[0] == '*') {
        for (const GeneratorName &g : kGenerators) {
            if (strcmp(value, g.name) == 0) {
                def->generator = g.generator;
                def->has_sample = 1;
                def->path_offset = 0;
                def->path_length = 0;
                return true;
            }
        }
        return false;
    }
    uint32_t off, len;
    if (!add_path(st, st.base_dir, st.default_path, value, &off, &len)) {
        st.failed = true;
        return false;
    }
    def->generator = TQ_SFZ_GEN_NONE;
    def->has_sample = 1;
    def->path_offset = off;
    def->path_length = len;
    return true;
}

// ---- curves ----

// A new curve, a copy of curve from (or blank for -1); its index in the result, -1 when out
// of memory.
int32_t new_curve(State &st, int32_t from)
{
    tq_sfz_parse_result *r = st.out;
    if (r->curve_count == r->curve_capacity) {
        const uint32_t cap = r->curve_capacity ? r->curve_capacity * 2 : 8;
        tq_sfz_curve *p = (tq_sfz_curve *)realloc(r->curves, (size_t)cap * sizeof(tq_sfz_curve));
        if (!p) {
            st.failed = true;
            return -1;
        }
        r->curves = p;
        r->curve_capacity = cap;
    }
    tq_sfz_curve &c = r->curves[r->curve_count];
    if (from >= 0)
        c = r->curves[from];
    else
        memset(&c, 0, sizeof c);
    c.index = -1;
    return (int32_t)r->curve_count++;
}

bool set_curve_point(State &st, int32_t curve, const char *v, int point)
{
    float y;
    if (curve < 0 || !parse_float(v, -1e6f, 1e6f, &y))
        return false;
    st.out->curves[curve].table[point] = y;
    st.out->curves[curve].set[point] = 1;
    return true;
}

// Fills the unset points of every curve by linear interpolation between the set ones.
void finish_curves(tq_sfz_parse_result *r)
{
    for (uint32_t c = 0; c < r->curve_count; c++) {
        tq_sfz_curve &cv = r->curves[c];
        if (!cv.set[0])
            cv.table[0] = 0.0f;
        if (!cv.set[127])
            cv.table[127] = 1.0f;
        int prev = 0;
        for (int i = 1; i < 128; i++) {
            if (!cv.set[i] && i != 127)
                continue;
            for (int k = prev + 1; k < i; k++)
                cv.table[k] = cv.table[prev] + (cv.table[i] - cv.table[prev]) * (float)(k - prev) / (float)(i - prev);
            prev = i;
        }
    }
}

// ---- region opcodes ----

struct ModName {
    const char *prefix;
    int target;
};

// The *_onccN modifiers, with the older *_ccN / *ccN spellings.
const ModName kModNames[] = {
    {"amplitude_oncc", TQ_SFZ_MOD_AMPLITUDE},
    {"amplitude_cc", TQ_SFZ_MOD_AMPLITUDE},
    {"volume_oncc", TQ_SFZ_MOD_VOLUME},
    {"gain_oncc", TQ_SFZ_MOD_VOLUME},
    {"gain_cc", TQ_SFZ_MOD_VOLUME},
    {"pan_oncc", TQ_SFZ_MOD_PAN},
    {"pan_cc", TQ_SFZ_MOD_PAN},
    {"tune_oncc", TQ_SFZ_MOD_TUNE},
    {"pitch_oncc", TQ_SFZ_MOD_TUNE},
    {"tune_cc", TQ_SFZ_MOD_TUNE},
    {"ampeg_delay_oncc", TQ_SFZ_MOD_AMPEG_DELAY},
    {"ampeg_delaycc", TQ_SFZ_MOD_AMPEG_DELAY},
    {"ampeg_attack_oncc", TQ_SFZ_MOD_AMPEG_ATTACK},
    {"ampeg_attackcc", TQ_SFZ_MOD_AMPEG_ATTACK},
    {"ampeg_hold_oncc", TQ_SFZ_MOD_AMPEG_HOLD},
    {"ampeg_holdcc", TQ_SFZ_MOD_AMPEG_HOLD},
    {"ampeg_decay_oncc", TQ_SFZ_MOD_AMPEG_DECAY},
    {"ampeg_decaycc", TQ_SFZ_MOD_AMPEG_DECAY},
    {"ampeg_sustain_oncc", TQ_SFZ_MOD_AMPEG_SUSTAIN},
    {"ampeg_sustaincc", TQ_SFZ_MOD_AMPEG_SUSTAIN},
    {"ampeg_release_oncc", TQ_SFZ_MOD_AMPEG_RELEASE},
    {"ampeg_releasecc", TQ_SFZ_MOD_AMPEG_RELEASE},
    {"cutoff_oncc", TQ_SFZ_MOD_CUTOFF},
    {"cutoff_cc", TQ_SFZ_MOD_CUTOFF},
    {"resonance_oncc", TQ_SFZ_MOD_RESONANCE},
    {"resonance_cc", TQ_SFZ_MOD_RESONANCE},
    {"width_oncc", TQ_SFZ_MOD_WIDTH},
    {"width_cc", TQ_SFZ_MOD_WIDTH},
    {"position_oncc", TQ_SFZ_MOD_POSITION},
    {"position_cc", TQ_SFZ_MOD_POSITION},
    {"offset_oncc", TQ_SFZ_MOD_OFFSET},
    {"offset_cc", TQ_SFZ_MOD_OFFSET},
    {"delay_oncc", TQ_SFZ_MOD_DELAY},
    {"delay_cc", TQ_SFZ_MOD_DELAY},
    {"amp_veltrack_oncc", TQ_SFZ_MOD_AMP_VELTRACK},
    {"amp_veltrack_cc", TQ_SFZ_MOD_AMP_VELTRACK},
    {"cutoff2_oncc", TQ_SFZ_MOD_CUTOFF2},
    {"cutoff2_cc", TQ_SFZ_MOD_CUTOFF2},
    {"resonance2_oncc", TQ_SFZ_MOD_RESONANCE2},
    {"resonance2_cc", TQ_SFZ_MOD_RESONANCE2},
};

const ModName kModCurveNames[] = {
    {"amplitude_curvecc", TQ_SFZ_MOD_AMPLITUDE},
    {"volume_curvecc", TQ_SFZ_MOD_VOLUME},
    {"gain_curvecc", TQ_SFZ_MOD_VOLUME},
    {"pan_curvecc", TQ_SFZ_MOD_PAN},
    {"tune_curvecc", TQ_SFZ_MOD_TUNE},
    {"pitch_curvecc", TQ_SFZ_MOD_TUNE},
    {"cutoff_curvecc", TQ_SFZ_MOD_CUTOFF},
    {"resonance_curvecc", TQ_SFZ_MOD_RESONANCE},
    {"width_curvecc", TQ_SFZ_MOD_WIDTH},
    {"position_curvecc", TQ_SFZ_MOD_POSITION},
    {"offset_curvecc", TQ_SFZ_MOD_OFFSET},
    {"delay_curvecc", TQ_SFZ_MOD_DELAY},
    {"amp_veltrack_curvecc", TQ_SFZ_MOD_AMP_VELTRACK},
    {"ampeg_delay_curvecc", TQ_SFZ_MOD_AMPEG_DELAY},
    {"ampeg_attack_curvecc", TQ_SFZ_MOD_AMPEG_ATTACK},
    {"ampeg_hold_curvecc", TQ_SFZ_MOD_AMPEG_HOLD},
    {"ampeg_decay_curvecc", TQ_SFZ_MOD_AMPEG_DECAY},
    {"ampeg_sustain_curvecc", TQ_SFZ_MOD_AMPEG_SUSTAIN},
    {"ampeg_release_curvecc", TQ_SFZ_MOD_AMPEG_RELEASE},
    {"cutoff2_curvecc", TQ_SFZ_MOD_CUTOFF2},
    {"resonance2_curvecc", TQ_SFZ_MOD_RESONANCE2},
};

// The modifier slot of (target, cc), added when new; nullptr when the region has no room.
tq_sfz_cc_mod *mod_slot(State &st, tq_sfz_region_def *d, int target, int cc)
{
    for (int i = 0; i < d->cc_mod_count; i++)
        if (d->cc_mods[i].target == target && d->cc_mods[i].cc == cc)
            return &d->cc_mods[i];
    if (d->cc_mod_count == TQ_SFZ_MAX_CC_MODS) {
        st.out->dropped++;
        if (first_time(st, 'm', "mods", 4))
            TQ_LOG_WARNING("controller modifiers past %d in one region dropped", TQ_SFZ_MAX_CC_MODS);
        return nullptr;
    }
    tq_sfz_cc_mod *m = &d->cc_mods[d->cc_mod_count++];
    m->target = (uint16_t)target;
    m->cc = (uint16_t)cc;
    m->curve = 0;
    m->value = 0.0f;
    return m;
}

tq_sfz_cc_range *range_slot(State &st, tq_sfz_region_def *d, int cc)
{
    for (int i = 0; i < d->cc_range_count; i++)
        if (d->cc_ranges[i].cc == cc)
            return &d->cc_ranges[i];
    if (d->cc_range_count == TQ_SFZ_MAX_CC_RANGES) {
        st.out->dropped++;
        if (first_time(st, 'm', "ranges", 6))
            TQ_LOG_WARNING("controller ranges past %d in one region dropped", TQ_SFZ_MAX_CC_RANGES);
        return nullptr;
    }
    tq_sfz_cc_range *r = &d->cc_ranges[d->cc_range_count++];
    r->cc = (uint16_t)cc;
    r->lo = 0.0f;
    r->hi = 127.0f;
    return r;
}

// Controllers 140 (the key distance from the previous note, negative downwards) and 141 (its
// size) count half-steps, not 0..127 steps of a 0..1 value.
bool key_distance(int cc)
{
    return cc == 140 || cc == 141;
}

// xfin_loccN, xfin_hiccN, xfout_loccN, xfout_hiccN. -1 when name is none of them.
int apply_xfade_opcode(State &st, tq_sfz_region_def *d, const char *name, size_t n, const char *v)
{
    int cc;
    float x;
    for (int k = 0; k < 4; k++) {
        static const char *const kXfades[] = {"xfin_locc", "xfin_hicc", "xfout_locc", "xfout_hicc"};
        if (!numbered(name, n, kXfades[k], TQ_SFZ_NUM_CCS, &cc))
            continue;
        if (!parse_float(v, key_distance(cc) ? -127.0f : 0.0f, 127.0f, &x))
            return 0;
        const uint8_t out = k >= 2;
        tq_sfz_cc_xfade *xf = nullptr;
        for (int i = 0; i < d->cc_xfade_count && !xf; i++)
            if (d->cc_xfades[i].cc == cc && d->cc_xfades[i].out == out)
                xf = &d->cc_xfades[i];
        if (!xf && d->cc_xfade_count < TQ_SFZ_MAX_CC_XFADES) {
            xf = &d->cc_xfades[d->cc_xfade_count++];
            *xf = tq_sfz_cc_xfade{(uint16_t)cc, out, out ? 127.0f : 0.0f, out ? 127.0f : 0.0f};
        }
        if (!xf) {
            st.out->dropped++;
            if (first_time(st, 'm', "xfades", 6))
                TQ_LOG_WARNING("controller crossfades past %d in one region dropped", TQ_SFZ_MAX_CC_XFADES);
            return 1;
        }
        (k % 2 == 0 ? xf->lo : xf->hi) = x;
        return 1;
    }
    return -1;
}

// Controller opcodes: ranges, modifiers and their curves. -1 when name is none of them.
int apply_cc_opcode(State &st, tq_sfz_region_def *d, const char *name, size_t n, const char *v)
{
    int cc;
    float x;
    // Every controller opcode ends in its controller's number.
    if (n == 0 || name[n - 1] < '0' || name[n - 1] > '9')
        return -1;
    const bool lo = numbered(name, n, "locc", TQ_SFZ_NUM_CCS, &cc),
               hi = !lo && numbered(name, n, "hicc", TQ_SFZ_NUM_CCS, &cc);
    const bool hdlo = !lo && !hi && numbered(name, n, "lohdcc", TQ_SFZ_NUM_CCS, &cc);
    const bool hdhi = !lo && !hi && !hdlo && numbered(name, n, "hihdcc", TQ_SFZ_NUM_CCS, &cc);
    if (lo || hi || hdlo || hdhi) {
        // The key distance counts half-steps in either spelling of its range.
        const bool hd = (hdlo || hdhi) && !key_distance(cc);
        if (!parse_float(v, key_distance(cc) ? -127.0f : 0.0f, hd ? 1.0f : 127.0f, &x))
            return 0;
        tq_sfz_cc_range *r = range_slot(st, d, cc);
        if (r)
            ((lo || hdlo) ? r->lo : r->hi) = hd ? x * 127.0f : x;
        return 1;
    }
    for (const char *p : {"on_locc", "on_hicc", "on_lohdcc", "on_hihdcc", "start_locc", "start_hicc"}) {
        if (numbered(name, n, p, TQ_SFZ_NUM_CCS, &cc)) {
            if (!parse_float(v, 0.0f, 127.0f, &x))
                return 0;
            d->cc_trigger = 1;
            return 1;
        }
    }
    const int xfade = apply_xfade_opcode(st, d, name, n, v);
    if (xfade >= 0)
        return xfade;
    size_t stem;
    if (!numbered_stem(name, n, TQ_SFZ_NUM_CCS, &stem, &cc))
        return -1;
    static const NameIndex<256> mods = [] {
        static_assert(2 * (std::size(kModNames) + std::size(kModCurveNames)) <= 256);
        NameIndex<256> x;
        for (size_t k = 0; k < std::size(kModNames); k++)
            x.add(kModNames[k].prefix, (int)k);
        for (size_t k = 0; k < std::size(kModCurveNames); k++)
            x.add(kModCurveNames[k].prefix, 256 + (int)k);
        return x;
    }();
    const int at = mods.find(name, stem);
    if (at < 0)
        return -1;
    if (at < 256) {
        if (!parse_float(v, -1e5f, 1e5f, &x))
            return 0;
        tq_sfz_cc_mod *slot = mod_slot(st, d, kModNames[at].target, cc);
        if (slot)
            slot->value = x;
        return 1;
    }
    int32_t curve;
    if (!parse_i32(v, 0, TQ_SFZ_NUM_CURVES - 1, &curve))
        return 0;
    tq_sfz_cc_mod *slot = mod_slot(st, d, kModCurveNames[at - 256].target, cc);
    if (slot)
        slot->curve = (int16_t)curve;
    return 1;
    return -1;
}

// lfoN_freq, lfoN_volume, lfoN_pitch, lfoN_delay, lfoN_fade. -1 when name is none of them.
int apply_lfo_opcode(tq_sfz_region_def *d, const char *name, size_t n, const char *v)
{
    if (n < 5 || memcmp(name, "lfo", 3) != 0)
        return -1;
    size_t i = 3;
    int num = 0;
    while (i < n && i < 6 && name[i] >= '0' && name[i] <= '9')
        num = num * 10 + (name[i++] - '0');
    if (i == 3 || i >= n || name[i] != '_')
        return -1;
    if (num < 1 || num > TQ_SFZ_MAX_LFOS)
        return 0;
    tq_sfz_lfo &l = d->lfo[num - 1];
    const char *field = name + i + 1;
    const size_t fn = n - i - 1;
    if (equals(field, fn, "freq"))
        return parse_float(v, 0.0f, 1000.0f, &l.freq);
    if (equals(field, fn, "volume"))
        return parse_float(v, -144.0f, 144.0f, &l.volume);
    if (equals(field, fn, "pitch"))
        return parse_float(v, -9600.0f, 9600.0f, &l.pitch);
    if (equals(field, fn, "delay"))
        return parse_float(v, 0.0f, 100.0f, &l.delay);
    if (equals(field, fn, "fade"))
        return parse_float(v, 0.0f, 100.0f, &l.fade);
    return 0;
}

struct FloatOpcode {
    const char *name;
    size_t offset;
    float lo, hi;
};

#define TQ_SFZ_FLOAT(name, field, lo, hi)                \
    {                                                    \
        name, offsetof(tq_sfz_region_def, field), lo, hi \
    }
const FloatOpcode kFloatOpcodes[] = {
    TQ_SFZ_FLOAT("tune", tune, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("pitch", tune, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("pitch_keytrack", pitch_keytrack, -1200.0f, 1200.0f),
    TQ_SFZ_FLOAT("volume", volume, -144.0f, 48.0f),
    TQ_SFZ_FLOAT("gain", volume, -144.0f, 48.0f),
    TQ_SFZ_FLOAT("pan", pan, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("amp_veltrack", amp_veltrack, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("amplitude", amplitude, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("group_volume", group_volume, -144.0f, 48.0f),
    TQ_SFZ_FLOAT("master_volume", master_volume, -144.0f, 48.0f),
    TQ_SFZ_FLOAT("global_volume", global_volume, -144.0f, 48.0f),
    TQ_SFZ_FLOAT("group_amplitude", group_amplitude, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("master_amplitude", master_amplitude, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("global_amplitude", global_amplitude, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("group_tune", group_tune, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("master_tune", master_tune, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("global_tune", global_tune, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("ampeg_release_shape", ampeg_release_shape, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("off_shape", off_shape, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("amp_keytrack", amp_keytrack, -96.0f, 12.0f),
    TQ_SFZ_FLOAT("amp_random", amp_random, 0.0f, 24.0f),
    TQ_SFZ_FLOAT("gain_random", amp_random, 0.0f, 24.0f),
    TQ_SFZ_FLOAT("pitch_random", pitch_random, 0.0f, 9600.0f),
    TQ_SFZ_FLOAT("pitch_veltrack", pitch_veltrack, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("pan_keytrack", pan_keytrack, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("width", width, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("position", position, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("delay", delay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("delay_random", delay_random, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_delay", ampeg_delay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_attack", ampeg_attack, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_hold", ampeg_hold, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_decay", ampeg_decay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_sustain", ampeg_sustain, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_release", ampeg_release, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2delay", ampeg_vel2delay, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2attack", ampeg_vel2attack, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2hold", ampeg_vel2hold, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2decay", ampeg_vel2decay, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2sustain", ampeg_vel2sustain, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("ampeg_vel2release", ampeg_vel2release, -100.0f, 100.0f),
    TQ_SFZ_FLOAT("off_time", off_time, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("rt_decay", rt_decay, 0.0f, 200.0f),
    TQ_SFZ_FLOAT("lorand", lorand, 0.0f, 1.0f),
    TQ_SFZ_FLOAT("hirand", hirand, 0.0f, 1.0f),
    TQ_SFZ_FLOAT("amplfo_freq", amplfo_freq, 0.0f, 1000.0f),
    TQ_SFZ_FLOAT("amplfo_depth", amplfo_depth, -10.0f, 10.0f),
    TQ_SFZ_FLOAT("amplfo_delay", amplfo_delay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("amplfo_fade", amplfo_fade, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("pitchlfo_freq", pitchlfo_freq, 0.0f, 1000.0f),
    TQ_SFZ_FLOAT("pitchlfo_depth", pitchlfo_depth, -1200.0f, 1200.0f),
    TQ_SFZ_FLOAT("pitchlfo_delay", pitchlfo_delay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("pitchlfo_fade", pitchlfo_fade, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("cutoff", cutoff, 0.0f, 100000.0f),
    TQ_SFZ_FLOAT("resonance", resonance, 0.0f, 40.0f),
    TQ_SFZ_FLOAT("fil_veltrack", fil_veltrack, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("fil_keytrack", fil_keytrack, 0.0f, 1200.0f),
    TQ_SFZ_FLOAT("cutoff2", cutoff2, 0.0f, 100000.0f),
    TQ_SFZ_FLOAT("resonance2", resonance2, 0.0f, 40.0f),
    TQ_SFZ_FLOAT("fil2_veltrack", fil2_veltrack, -9600.0f, 9600.0f),
    TQ_SFZ_FLOAT("fil2_keytrack", fil2_keytrack, 0.0f, 1200.0f),
    TQ_SFZ_FLOAT("fileg_delay", fileg_delay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_attack", fileg_attack, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_hold", fileg_hold, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_decay", fileg_decay, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_sustain", fileg_sustain, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_release", fileg_release, 0.0f, 100.0f),
    TQ_SFZ_FLOAT("fileg_depth", fileg_depth, -12000.0f, 12000.0f),
};

struct KeyOpcode {
    const char *name;
    size_t offset;
};

#define TQ_SFZ_KEY(name, field)                  \
    {                                            \
        name, offsetof(tq_sfz_region_def, field) \
    }
const KeyOpcode kKeyOpcodes[] = {
    TQ_SFZ_KEY("lokey", lokey),
    TQ_SFZ_KEY("hikey", hikey),
    TQ_SFZ_KEY("amp_keycenter", amp_keycenter),
    TQ_SFZ_KEY("sw_lokey", sw_lokey),
    TQ_SFZ_KEY("sw_hikey", sw_hikey),
    TQ_SFZ_KEY("sw_lolast", sw_lolast),
    TQ_SFZ_KEY("sw_hilast", sw_hilast),
    TQ_SFZ_KEY("sw_down", sw_down),
    TQ_SFZ_KEY("sw_up", sw_up),
    TQ_SFZ_KEY("sw_previous", sw_previous),
    TQ_SFZ_KEY("sw_default", sw_default),
    TQ_SFZ_KEY("fil_keycenter", fil_keycenter),
    TQ_SFZ_KEY("fil2_keycenter", fil2_keycenter),
    TQ_SFZ_KEY("pan_keycenter", pan_keycenter),
};

struct WordValue {
    const char *word;
    int value;
};

bool parse_word(const char *v, const WordValue *words, size_t count, int32_t *out)
{
    for (size_t i = 0; i < count; i++) {
        if (strcmp(v, words[i].word) == 0) {
            *out = words[i].value;
            return true;
        }
    }
    return false;
}

const WordValue kLoopModes[] = {{"no_loop", TQ_SFZ_LOOP_NONE},
                                {"one_shot", TQ_SFZ_LOOP_ONE_SHOT},
                                {"loop_continuous", TQ_SFZ_LOOP_CONTINUOUS},
                                {"loop_sustain", TQ_SFZ_LOOP_SUSTAIN}};
const WordValue kTriggers[] = {{"attack", TQ_SFZ_TRIGGER_ATTACK},
                               {"release", TQ_SFZ_TRIGGER_RELEASE},
                               {"release_key", TQ_SFZ_TRIGGER_RELEASE},
                               {"first", TQ_SFZ_TRIGGER_FIRST},
                               {"legato", TQ_SFZ_TRIGGER_LEGATO}};
const WordValue kFilters[] = {{"lpf_2p", TQ_SFZ_FILTER_LPF_2P}, {"lpf_1p", TQ_SFZ_FILTER_LPF_1P},
                              {"hpf_1p", TQ_SFZ_FILTER_HPF_1P}, {"hpf_2p", TQ_SFZ_FILTER_HPF_2P},
                              {"bpf_2p", TQ_SFZ_FILTER_BPF_2P}, {"brf_2p", TQ_SFZ_FILTER_BRF_2P},
                              {"lpf_4p", TQ_SFZ_FILTER_LPF_4P}, {"hpf_4p", TQ_SFZ_FILTER_HPF_4P}};
const WordValue kXfCurves[] = {{"power", 0}, {"gain", 1}};
const WordValue kOffModes[] = {{"fast", TQ_SFZ_OFF_FAST}, {"normal", TQ_SFZ_OFF_NORMAL}, {"time", TQ_SFZ_OFF_TIME}};
const WordValue kOnOff[] = {{"on", 1}, {"off", 0}};

struct IntOpcode {
    const char *name;
    size_t offset;
    bool wide; // int64_t, else int32_t
    int64_t lo, hi;
};

#define TQ_SFZ_I32(name, field, lo, hi)                         \
    {                                                           \
        name, offsetof(tq_sfz_region_def, field), false, lo, hi \
    }
#define TQ_SFZ_I64(name, field, lo, hi)                        \
    {                                                          \
        name, offsetof(tq_sfz_region_def, field), true, lo, hi \
    }
const IntOpcode kIntOpcodes[] = {
    TQ_SFZ_I32("lovel", lovel, 0, 127),
    TQ_SFZ_I32("hivel", hivel, 0, 127),
    TQ_SFZ_I32("xfin_lovel", xfin_lovel, 0, 127),
    TQ_SFZ_I32("xfin_hivel", xfin_hivel, 0, 127),
    TQ_SFZ_I32("xfout_lovel", xfout_lovel, 0, 127),
    TQ_SFZ_I32("xfout_hivel", xfout_hivel, 0, 127),
    TQ_SFZ_I32("transpose", transpose, -127, 127),
    TQ_SFZ_I32("polyphony", polyphony, 1, 1 << 20),
    TQ_SFZ_I32("note_polyphony", note_polyphony, 1, 1 << 20),
    TQ_SFZ_I32("seq_length", seq_length, 1, 100),
    TQ_SFZ_I32("seq_position", seq_position, 1, 100),
    TQ_SFZ_I64("offset", offset, 0, INT64_MAX),
    TQ_SFZ_I64("offset_random", offset_random, 0, INT64_MAX),
    TQ_SFZ_I64("end", end, 0, INT64_MAX),
    TQ_SFZ_I64("loop_start", loop_start, 0, INT64_MAX),
    TQ_SFZ_I64("loopstart", loop_start, 0, INT64_MAX),
    TQ_SFZ_I64("loop_end", loop_end, 0, INT64_MAX),
    TQ_SFZ_I64("loopend", loop_end, 0, INT64_MAX),
    TQ_SFZ_I64("group", group, INT64_MIN, INT64_MAX),
    TQ_SFZ_I64("off_by", off_by, INT64_MIN, INT64_MAX),
};

struct WordOpcode {
    const char *name;
    size_t offset; // of an int32_t
    const WordValue *words;
    size_t count;
};

#define TQ_SFZ_WORD(name, field, words)                                               \
    {                                                                                 \
        name, offsetof(tq_sfz_region_def, field), words, sizeof words / sizeof *words \
    }
const WordOpcode kWordOpcodes[] = {
    TQ_SFZ_WORD("loop_mode", loop_mode, kLoopModes), TQ_SFZ_WORD("loopmode", loop_mode, kLoopModes),
    TQ_SFZ_WORD("trigger", trigger, kTriggers),      TQ_SFZ_WORD("off_mode", off_mode, kOffModes),
    TQ_SFZ_WORD("fil_type", fil_type, kFilters),     TQ_SFZ_WORD("filtype", fil_type, kFilters),
    TQ_SFZ_WORD("fil2_type", fil2_type, kFilters),   TQ_SFZ_WORD("note_selfmask", note_selfmask, kOnOff),
};

// Opcodes read through the tables above; -1 when name is none of them.
// The four tables above as one index: table * kTableRows + row.
constexpr int kTableRows = 1024;

const NameIndex<1024> &table_index()
{
    static const NameIndex<1024> index = [] {
        static_assert(2 * (std::size(kFloatOpcodes) + std::size(kKeyOpcodes) + std::size(kIntOpcodes) +
                           std::size(kWordOpcodes)) <=
                      1024);
        NameIndex<1024> x;
        for (size_t k = 0; k < std::size(kFloatOpcodes); k++)
            x.add(kFloatOpcodes[k].name, (int)k);
        for (size_t k = 0; k < std::size(kKeyOpcodes); k++)
            x.add(kKeyOpcodes[k].name, kTableRows + (int)k);
        for (size_t k = 0; k < std::size(kIntOpcodes); k++)
            x.add(kIntOpcodes[k].name, 2 * kTableRows + (int)k);
        for (size_t k = 0; k < std::size(kWordOpcodes); k++)
            x.add(kWordOpcodes[k].name, 3 * kTableRows + (int)k);
        return x;
    }();
    return index;
}

// 1 applied, 0 a name of the tables with a value it does not take, -1 no name of the tables.
int apply_table_opcode(tq_sfz_region_def *d, const char *name, size_t n, const char *v)
{
    const int at = table_index().find(name, n);
    if (at < 0)
        return -1;
    char *base = (char *)d;
    const int row = at % kTableRows;
    switch (at / kTableRows) {
    case 0: {
        const FloatOpcode &f = kFloatOpcodes[row];
        return parse_float(v, f.lo, f.hi, (float *)(base + f.offset));
    }
    case 1: return parse_key_value(v, (int32_t *)(base + kKeyOpcodes[row].offset));
    case 2: {
        const IntOpcode &o = kIntOpcodes[row];
        int64_t x;
        if (!parse_int(v, o.lo, o.hi, &x))
            return 0;
        if (o.wide)
            memcpy(base + o.offset, &x, sizeof x);
        else
            *(int32_t *)(base + o.offset) = (int32_t)x;
        return 1;
    }
    default: {
        const WordOpcode &w = kWordOpcodes[row];
        return parse_word(v, w.words, w.count, (int32_t *)(base + w.offset));
    }
    }
}

// Applies one region opcode to the template of level lv; false when the opcode (or its value)
// is not understood.
bool apply_opcode(State &st, int lv, const char *name, size_t n, const char *v)
{
    tq_sfz_region_def *d = &st.tmpl[lv];
    int32_t key;
    int num;
    const int table = apply_table_opcode(d, name, n, v);
    if (table == 1 && equals(name, n, "polyphony"))
        d->polyphony_scope = ++st.scopes;
    if (table >= 0)
        return table == 1;
    if (equals(name, n, "sample"))
        return set_sample(st, d, v);
    if (equals(name, n, "key") || equals(name, n, "pitch_keycenter") || equals(name, n, "sw_last")) {
        if (!parse_key_value(v, &key))
            return false;
        if (name[0] == 'k') {
            d->lokey = d->hikey = key;
            if (key >= 0)
                d->pitch_keycenter = key;
        } else if (name[0] == 'p') {
            d->pitch_keycenter = key < 0 ? 0 : key;
        } else {
            d->sw_lolast = d->sw_hilast = key;
        }
        return true;
    }
    if (equals(name, n, "phase")) {
        static const WordValue kPhases[] = {{"normal", 0}, {"invert", 1}};
        int32_t invert;
        if (!parse_word(v, kPhases, sizeof kPhases / sizeof *kPhases, &invert))
            return false;
        d->phase_invert = (uint8_t)invert;
        return true;
    }
    if (equals(name, n, "xf_velcurve") || equals(name, n, "xf_cccurve")) {
        int32_t curve;
        if (!parse_word(v, kXfCurves, sizeof kXfCurves / sizeof *kXfCurves, &curve))
            return false;
        (name[3] == 'v' ? d->xf_velcurve : d->xf_cccurve) = (uint8_t)curve;
        return true;
    }
    if (numbered(name, n, "amp_velcurve_", 128, &num)) {
        // Copied on first write, so a region's points never change its group's curve.
        if (!st.own_curve[lv] || d->amp_velcurve < 0) {
            const int32_t c = new_curve(st, d->amp_velcurve);
            if (c < 0)
                return false;
            d->amp_velcurve = c;
            st.own_curve[lv] = true;
        }
        return set_curve_point(st, d->amp_velcurve, v, num);
    }
    const int cc = apply_cc_opcode(st, d, name, n, v);
    if (cc >= 0)
        return cc == 1;
    return apply_lfo_opcode(d, name, n, v) == 1;
}

// ---- structure ----

// The template of level lv, brought up to date with the levels above it.
tq_sfz_region_def &level(State &st, int lv)
{
    for (int l = LV_MASTER; l <= lv; l++) {
        if (st.stale[l]) {
            st.tmpl[l] = st.tmpl[l - 1];
            st.stale[l] = false;
            st.own_curve[l] = false;
        }
    }
    return st.tmpl[lv];
}

// Instrument-wide opcodes, read under any header.
bool apply_instrument_opcode(State &st, const char *name, size_t n, const char *v)
{
    int cc;
    float x;
    if (numbered(name, n, "set_cc", TQ_SFZ_NUM_CCS, &cc)) {
        if (!parse_float(v, 0.0f, 127.0f, &x))
            return false;
        st.out->cc_default[cc] = x / 127.0f;
        return true;
    }
    if (numbered(name, n, "set_hdcc", TQ_SFZ_NUM_CCS, &cc)) {
        if (!parse_float(v, 0.0f, 1.0f, &x))
            return false;
        st.out->cc_default[cc] = x;
        return true;
    }
    return false;
}

// ---- the SFZ vocabulary ----

// Every opcode name the format documents (its first and second versions and the common
// extensions), whether this sampler plays it or not: a name outside it is a misspelling, which
// the author wants to hear about. An upper-case N stands for a number; modulation suffixes
// (_onccN, _ccN, ccN, _curveccN, _smoothccN, _stepccN, _mod) are stripped before the lookup.
// clang-format off
const char *const kSfzOpcodes[] = {
    // sample playback
    "sample", "delay", "delay_random", "delay_samples", "delay_beats", "stop_beats", "offset", "offset_random",
    "end", "count", "loop_mode", "loopmode", "loop_start", "loopstart", "loop_end", "loopend", "loop_count",
    "loop_crossfade", "loop_type", "loop_tune", "direction", "sync_beats", "sync_offset", "md5", "waveguide",
    "sample_quality", "sample_dyn_paramN", "sample_fadeout", "oscillator", "oscillator_phase",
    "oscillator_quality", "oscillator_mode", "oscillator_multi", "oscillator_detune", "oscillator_mod_depth",
    "oscillator_table_size", "image",
    // instrument settings
    "default_path", "note_offset", "octave_offset", "set_ccN", "set_hdccN", "set_realccN", "label_ccN",
    "label_keyN", "hint_*", "global_label", "master_label", "group_label", "region_label", "sw_label",
    "sw_note_offset", "sw_octave_offset", "curve_index", "vN", "param_offset", "vendor_specific", "varN",
    "varN_target", "define", "include",
    // voice lifecycle
    "group", "off_by", "off_mode", "off_time", "off_shape", "off_curve", "output", "polyphony",
    "polyphony_group", "polyphony_stealing", "note_polyphony", "note_selfmask", "rt_dead",
    // region logic
    "key", "lokey", "hikey", "lovel", "hivel", "lochan", "hichan", "loccN", "hiccN", "lohdccN", "hihdccN",
    "lobend", "hibend", "lochanaft", "hichanaft", "lopolyaft", "hipolyaft", "lorand", "hirand", "lobpm", "hibpm",
    "loprog", "hiprog", "lotimer", "hitimer", "seq_length", "seq_position", "trigger", "sw_lokey", "sw_hikey",
    "sw_last", "sw_lolast", "sw_hilast", "sw_down", "sw_up", "sw_previous", "sw_vel", "sw_default",
    "on_loccN", "on_hiccN", "on_lohdccN", "on_hihdccN", "start_loccN", "start_hiccN", "start_lohdccN",
    "start_hihdccN", "stop_loccN", "stop_hiccN", "stop_lohdccN", "stop_hihdccN", "reverse_loccN",
    "reverse_hiccN", "sustain_sw", "sostenuto_sw", "sustain_cc", "sustain_lo", "sostenuto_cc", "sostenuto_lo",
    // amplifier
    "volume", "gain", "amplitude", "pan", "position", "width", "phase", "pan_law", "pan_keycenter",
    "pan_keytrack", "pan_veltrack", "position_keytrack", "position_veltrack", "amp_keycenter", "amp_keytrack",
    "amp_veltrack", "amp_veltrack_random", "amp_velcurve_N", "amp_random", "gain_random", "rt_decay",
    "rt_decayN", "rt_decayN_time", "global_volume", "master_volume", "group_volume", "global_amplitude",
    "master_amplitude", "group_amplitude", "global_tune", "master_tune", "group_tune", "xf_cccurve",
    "xf_keycurve", "xf_velcurve", "xfin_loccN", "xfin_hiccN", "xfout_loccN", "xfout_hiccN", "xfin_lokey",
    "xfin_hikey", "xfout_lokey", "xfout_hikey", "xfin_lovel", "xfin_hivel", "xfout_lovel", "xfout_hivel",
    // pitch
    "pitch_keycenter", "pitch_keytrack", "pitch_veltrack", "pitch_random", "transpose", "tune", "pitch",
    "bend_up", "bend_down", "bend_step", "bendup", "benddown", "bendstep", "bend_smooth", "bend_stepup",
    "bend_stepdown",
    // filters and equalisers
    "cutoff", "cutoff2", "resonance", "resonance2", "fil_type", "filtype", "fil2_type", "fil_keytrack",
    "fil2_keytrack", "fil_keycenter", "fil2_keycenter", "fil_veltrack", "fil2_veltrack", "fil_random",
    "fil_gain", "fil2_gain", "cutoff_chanaft", "cutoff_polyaft", "resonance_chanaft", "resonance_polyaft",
    "eqN_bw", "eqN_freq", "eqN_gain", "eqN_type", "eqN_vel2freq", "eqN_vel2gain", "eqN_dynamic",
    "eqN_bwccN", "eqN_freqccN", "eqN_gainccN", "noise_filter", "noise_level", "noise_step", "noise_stereo",
    "noise_tone",
    // the first version's envelopes and LFOs
    "ampeg_delay", "ampeg_start", "ampeg_attack", "ampeg_hold", "ampeg_decay", "ampeg_sustain",
    "ampeg_release", "ampeg_vel2delay", "ampeg_vel2attack", "ampeg_vel2hold", "ampeg_vel2decay",
    "ampeg_vel2sustain", "ampeg_vel2release", "ampeg_attack_shape", "ampeg_decay_shape",
    "ampeg_release_shape", "ampeg_decay_zero", "ampeg_release_zero", "ampeg_dynamic", "fileg_delay",
    "fileg_start", "fileg_attack", "fileg_hold", "fileg_decay", "fileg_sustain", "fileg_release",
    "fileg_depth", "fileg_vel2delay", "fileg_vel2attack", "fileg_vel2hold", "fileg_vel2decay",
    "fileg_vel2sustain", "fileg_vel2release", "fileg_vel2depth", "fileg_attack_shape", "fileg_decay_shape",
    "fileg_release_shape", "fileg_decay_zero", "fileg_release_zero", "fileg_dynamic", "pitcheg_delay",
    "pitcheg_start", "pitcheg_attack", "pitcheg_hold", "pitcheg_decay", "pitcheg_sustain", "pitcheg_release",
    "pitcheg_depth", "pitcheg_vel2delay", "pitcheg_vel2attack", "pitcheg_vel2hold", "pitcheg_vel2decay",
    "pitcheg_vel2sustain", "pitcheg_vel2release", "pitcheg_vel2depth", "pitcheg_attack_shape",
    "pitcheg_decay_shape", "pitcheg_release_shape", "pitcheg_decay_zero", "pitcheg_release_zero",
    "pitcheg_dynamic", "amplfo_delay", "amplfo_depth", "amplfo_fade", "amplfo_freq", "amplfo_depthchanaft",
    "amplfo_depthpolyaft", "amplfo_freqchanaft", "amplfo_freqpolyaft", "fillfo_delay", "fillfo_depth",
    "fillfo_fade", "fillfo_freq", "fillfo_depthchanaft", "fillfo_depthpolyaft", "fillfo_freqchanaft",
    "fillfo_freqpolyaft", "pitchlfo_delay", "pitchlfo_depth", "pitchlfo_fade", "pitchlfo_freq",
    "pitchlfo_depthchanaft", "pitchlfo_depthpolyaft", "pitchlfo_freqchanaft", "pitchlfo_freqpolyaft",
    // the second version's numbered envelopes and LFOs
    "egN_points", "egN_timeN", "egN_levelN", "egN_shapeN", "egN_curveN", "egN_sustain", "egN_loop",
    "egN_loop_count", "egN_dynamic", "egN_ampeg", "egN_volume", "egN_amplitude", "egN_pan", "egN_width",
    "egN_position", "egN_pan_curve", "egN_freq_lfoN", "egN_depth_lfoN", "egN_depthadd_lfoN", "egN_pitch",
    "egN_cutoff", "egN_cutoff2", "egN_resonance", "egN_resonance2", "egN_eqNfreq", "egN_eqNbw",
    "egN_eqNgain", "lfoN_freq", "lfoN_delay", "lfoN_fade", "lfoN_phase", "lfoN_count", "lfoN_wave",
    "lfoN_waveN", "lfoN_offset", "lfoN_offsetN", "lfoN_ratio", "lfoN_ratioN", "lfoN_scale", "lfoN_scaleN",
    "lfoN_steps", "lfoN_stepN", "lfoN_smooth", "lfoN_volume", "lfoN_amplitude", "lfoN_pan", "lfoN_width",
    "lfoN_position", "lfoN_freq_lfoN", "lfoN_depth_lfoN", "lfoN_depthadd_lfoN", "lfoN_pitch", "lfoN_cutoff",
    "lfoN_cutoff2", "lfoN_resonance", "lfoN_resonance2", "lfoN_eqNfreq", "lfoN_eqNbw", "lfoN_eqNgain",
    "lfoN_decim", "lfoN_bitred", "lfoN_noiselevel", "lfoN_noisestep", "lfoN_noisetone", "lfoN_drive",
    // effects sends and the first version's effect opcodes
    "effectN", "bitred", "decim", "drive",
};
// clang-format on

// name matches pattern: an upper-case N takes one or more digits, a final '*' anything.
bool matches(const char *pattern, const char *name)
{
    for (;;) {
        const char p = *pattern;
        if (p == '*')
            return true;
        if (p == 'N') {
            if (*name < '0' || *name > '9')
                return false;
            while (*name >= '0' && *name <= '9')
                name++;
            pattern++;
            continue;
        }
        if (p != *name)
            return false;
        if (!p)
            return true;
        pattern++;
        name++;
    }
}

bool in_vocabulary(const char *name)
{
    for (const char *p : kSfzOpcodes)
        if (matches(p, name))
            return true;
    return false;
}

// Whether name is a documented opcode, itself or a modulation of one.
bool opcode_or_modulation(const char *name)
{
    if (in_vocabulary(name))
        return true;
    char base[kMaxValue + 1];
    size_t n = strlen(name);
    const size_t digits_end = n;
    while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9')
        n--;
    const bool numbered_name = n < digits_end;
    static const char *const kNumbered[] = {"_curvecc", "_smoothcc", "_stepcc", "_oncc", "_cc", "cc"};
    static const char *const kPlain[] = {"_mod"};
    const auto strip = [&](const char *suffix) {
        const size_t k = strlen(suffix);
        if (k >= n || memcmp(name + n - k, suffix, k) != 0)
            return false;
        memcpy(base, name, n - k);
        base[n - k] = 0;
        return in_vocabulary(base);
    };
    if (numbered_name) {
        for (const char *suffix : kNumbered)
            if (strip(suffix))
                return true;
        return false;
    }
    for (const char *suffix : kPlain)
        if (strip(suffix))
            return true;
    return false;
}

// Whether name is documented: an opcode, a modulation of one, or a variable's target: varNN_
// before an opcode (var02_cutoff) or before what an LFO or envelope modulates (var01_eq1gain).
bool documented(const char *name)
{
    if (opcode_or_modulation(name))
        return true;
    if (strncmp(name, "var", 3) != 0)
        return false;
    const char *p = name + 3;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p != '_' || !p[1])
        return false;
    char as_lfo[kMaxValue + 8];
    snprintf(as_lfo, sizeof as_lfo, "lfo1_%s", p + 1);
    return in_vocabulary(as_lfo) || opcode_or_modulation(p + 1);
}

// Adds name to the result's list of misspelt opcodes (the caller logs it once).
void note_misspelt(tq_sfz_parse_result *r, const char *name)
{
    r->misspelt_opcodes++;
    char *list = r->misspelt_names;
    const size_t cap = sizeof r->misspelt_names, used = strlen(list);
    if (used >= 3 && strcmp(list + used - 3, "...") == 0)
        return;
    const size_t need = strlen(name) + (used ? 2 : 0);
    // Every append leaves room for ", ...".
    if (used + need + 6 > cap) {
        memcpy(list + used, used ? ", ..." : "...", used ? 6 : 4);
        return;
    }
    snprintf(list + used, cap - used, "%s%s", used ? ", " : "", name);
}

void note_unknown(State &st, const char *name, const char *value)
{
    st.out->unknown_opcodes++;
    if (!first_time(st, 'o', name, strlen(name)))
        return;
    if (documented(name))
        TQ_LOG_DEBUG("ignored opcode '%s=%s'", name, value);
    else
        note_misspelt(st.out, name);
}

void opcode(State &st, const char *raw_name, size_t raw_n, const char *raw_value, size_t raw_vn)
{
    char name[kMaxValue + 1];
    char value[kMaxValue + 1];
    substitute(st, raw_name, raw_n, name);
    substitute(st, raw_value, raw_vn, value);
    const size_t n = strlen(name);
    if (strncmp(name, "set_", 4) == 0 && apply_instrument_opcode(st, name, n, value))
        return;
    bool known = false;
    int point;
    switch (st.header) {
    case H_CONTROL:
        if (equals(name, n, "default_path")) {
            memcpy(st.default_path, value, strlen(value) + 1);
            known = true;
        } else if (equals(name, n, "note_offset")) {
            known = parse_i32(value, -127, 127, &st.note_offset);
        } else if (equals(name, n, "octave_offset")) {
            known = parse_i32(value, -10, 10, &st.octave_offset);
        }
        st.out->note_offset = st.note_offset + 12 * st.octave_offset;
        break;
    case H_GLOBAL:
    case H_MASTER:
    case H_GROUP:
    case H_REGION: {
        const int lv = st.header - H_GLOBAL;
        level(st, lv);
        known = apply_opcode(st, lv, name, n, value);
        break;
    }
    case H_CURVE:
        if (equals(name, n, "curve_index")) {
            int32_t index;
            known = parse_i32(value, 0, TQ_SFZ_NUM_CURVES - 1, &index) && st.curve >= 0;
            if (known) {
                st.out->curves[st.curve].index = index;
                st.out->named_curves[index] = st.curve;
            }
        } else if (numbered(name, n, "v", 128, &point)) {
            known = set_curve_point(st, st.curve, value, point);
        }
        break;
    case H_OTHER: return; // the header was reported with its opcodes
    default: break;
    }
    if (!known && !st.failed)
        note_unknown(st, name, value);
}

void finish_region(State &st)
{
    if (st.header != H_REGION)
        return;
    tq_sfz_parse_result *r = st.out;
    if (r->count == TQ_SFZ_MAX_REGIONS) {
        TQ_LOG_WARNING("instrument refused: more than %u regions", TQ_SFZ_MAX_REGIONS);
        st.full = true;
        return;
    }
    if (r->count == r->capacity) {
        const uint32_t cap = r->capacity ? r->capacity * 2 : 32;
        tq_sfz_region_def *p = (tq_sfz_region_def *)realloc(r->regions, (size_t)cap * sizeof(tq_sfz_region_def));
        if (!p) {
            st.failed = true;
            return;
        }
        r->regions = p;
        r->capacity = cap;
    }
    r->regions[r->count++] = level(st, LV_REGION);
}

// Each header resets the levels below it: a <group> starts from its <master>, a <master> from
// the <global>, and <global> or <control> from the defaults.
void header(State &st, const char *name, size_t n)
{
    finish_region(st);
    struct {
        const char *name;
        Header header;
        int resets; // first level taken afresh
    } const kHeaders[] = {{"control", H_CONTROL, LV_GLOBAL},
                          {"global", H_GLOBAL, LV_GLOBAL},
                          {"master", H_MASTER, LV_MASTER},
                          {"group", H_GROUP, LV_GROUP},
                          {"region", H_REGION, LV_REGION}};
    for (const auto &h : kHeaders) {
        if (!equals(name, n, h.name))
            continue;
        st.header = h.header;
        if (h.resets == LV_GLOBAL) {
            tq_sfz_region_def_defaults(&st.tmpl[LV_GLOBAL]);
            st.own_curve[LV_GLOBAL] = false;
        }
        for (int l = h.resets > LV_MASTER ? h.resets : LV_MASTER; l < LV_COUNT; l++)
            st.stale[l] = true;
        return;
    }
    if (equals(name, n, "curve")) {
        st.header = H_CURVE;
        st.curve = new_curve(st, -1);
        return;
    }
    st.header = H_OTHER;
    st.out->dropped++;
    if (first_time(st, 'h', name, n))
        TQ_LOG_WARNING("header <%.*s> and its opcodes ignored", (int)(n > 64 ? 64 : n), name);
}

// Reads the regular file at path whole (at most TQ_SFZ_MAX_FILE_BYTES), NUL-terminated, with
// its identity.
char *read_file(const char *path, size_t *length, FileId *id)
{
    if (!path || !*path)
        return nullptr;
    // O_NONBLOCK so that a FIFO named by outside text cannot block the open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < 0 || (uint64_t)sb.st_size > TQ_SFZ_MAX_FILE_BYTES) {
        close(fd);
        return nullptr;
    }
    const size_t size = (size_t)sb.st_size;
    char *buf = (char *)malloc(size + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t r = read(fd, buf + got, size - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    buf[got] = 0;
    if (length)
        *length = got;
    if (id)
        *id = FileId{sb.st_dev, sb.st_ino};
    return buf;
}

// Counts bytes toward the instrument's text bound; false (and the parse full) past it.
bool take_text(State &st, size_t bytes)
{
    if (bytes > TQ_SFZ_MAX_TEXT_BYTES - st.out->text_bytes) {
        TQ_LOG_WARNING("instrument refused: its text with every #include passes %zu bytes", TQ_SFZ_MAX_TEXT_BYTES);
        st.full = true;
        return false;
    }
    st.out->text_bytes += bytes;
    return true;
}

void parse_text(State &st, const char *text, size_t len, int depth);

// The files #include read during one parse, each opened and read once however often it is
// included, and the count of #include lines followed.
struct IncludeCache {
    struct File {
        uint64_t hash; // of path
        char *path;    // resolved
        char *text;    // nullptr: the file could not be read
        size_t length;
        FileId id;
    };
    File *files;
    uint32_t count, capacity;
    uint32_t followed;
};

void includes_free(State &st)
{
    IncludeCache *c = st.includes;
    if (!c)
        return;
    for (uint32_t i = 0; i < c->count; i++) {
        free(c->files[i].path);
        free(c->files[i].text);
    }
    free(c->files);
    free(c);
    st.includes = nullptr;
}

// The cached file at path, read now on its first use; nullptr (and the parse failed) when
// memory runs out.
const IncludeCache::File *included_file(State &st, const char *path)
{
    if (!st.includes && !(st.includes = (IncludeCache *)calloc(1, sizeof(IncludeCache))))
        return nullptr;
    IncludeCache &c = *st.includes;
    const size_t n = strlen(path);
    const uint64_t h = hash_bytes(path, n);
    for (uint32_t i = 0; i < c.count; i++)
        if (c.files[i].hash == h && strcmp(c.files[i].path, path) == 0)
            return &c.files[i];
    if (c.count == c.capacity) {
        const uint32_t grown = c.capacity ? c.capacity * 2 : 16;
        auto *files = (IncludeCache::File *)realloc(c.files, sizeof(IncludeCache::File) * grown);
        if (!files)
            return nullptr;
        c.files = files;
        c.capacity = grown;
    }
    IncludeCache::File &f = c.files[c.count];
    f = IncludeCache::File{h, (char *)malloc(n + 1), nullptr, 0, FileId{}};
    if (!f.path)
        return nullptr;
    memcpy(f.path, path, n + 1);
    f.text = read_file(path, &f.length, &f.id);
    c.count++;
    return &f;
}

void include(State &st, const char *raw, size_t n, int depth)
{
    char rel[kMaxValue + 1];
    substitute(st, raw, n, rel);
    if (depth >= TQ_SFZ_MAX_INCLUDE_DEPTH) {
        TQ_LOG_WARNING("#include \"%s\" dropped: nested more than %d deep", rel, TQ_SFZ_MAX_INCLUDE_DEPTH);
        st.out->dropped++;
        return;
    }
    // Files that include each other several times over fan out without end long before the
    // text bound is met (and empty files never meet it): the lines followed are bounded.
    if (st.includes && st.includes->followed >= TQ_SFZ_MAX_INCLUDES) {
        TQ_LOG_WARNING("instrument refused: it follows more than %d #include lines", TQ_SFZ_MAX_INCLUDES);
        st.full = true;
        return;
    }
    uint32_t off, plen;
    if (!add_path(st, st.base_dir, "", rel, &off, &plen)) {
        st.failed = true;
        return;
    }
    const IncludeCache::File *file = included_file(st, st.out->paths + off);
    // The path is not a sample path: take it back out of the path text.
    st.out->paths_length = off;
    if (!file) {
        st.failed = true;
        return;
    }
    st.includes->followed++;
    if (!file->text) {
        TQ_LOG_WARNING("#include \"%s\" dropped: could not read it", rel);
        st.out->dropped++;
        return;
    }
    for (int i = 0; i < st.chain_length; i++) {
        if (st.chain[i].dev == file->id.dev && st.chain[i].ino == file->id.ino) {
            TQ_LOG_WARNING("#include \"%s\" dropped: the file includes itself", rel);
            st.out->dropped++;
            return;
        }
    }
    if (take_text(st, file->length)) {
        st.chain[st.chain_length++] = file->id;
        parse_text(st, file->text, file->length, depth + 1);
        st.chain_length--;
    }
}

// A directive at text[i] ('#'): #define $NAME value and #include "file" are tokens within a
// line, so opcodes and headers may follow on the same line. Returns where reading goes on.
size_t directive(State &st, const char *text, size_t len, size_t i, int depth)
{
    const size_t word = ++i;
    while (i < len && is_word(text[i]))
        i++;
    const size_t word_len = i - word;
    while (i < len && is_blank(text[i]))
        i++;
    if (equals(text + word, word_len, "define")) {
        const size_t name = i;
        if (i < len && text[i] == '$')
            i++;
        while (i < len && is_word(text[i]))
            i++;
        const size_t name_len = i - name;
        size_t value = i;
        while (value < len && is_blank(text[value]))
            value++;
        const bool has_value = value > i && value < len && !is_space(text[value]);
        if (name_len < 2 || text[name] != '$' || name_len >= kMaxDefineName || !has_value) {
            TQ_LOG_WARNING("malformed #define %.*s dropped", (int)(name_len > 64 ? 64 : name_len), text + name);
            st.out->dropped++;
            return i;
        }
        i = value;
        while (i < len && !is_space(text[i]))
            i++;
        define_set(st, text + name, name_len, text + value, i - value > kMaxValue ? kMaxValue : i - value);
        return i;
    }
    if (equals(text + word, word_len, "include")) {
        if (i >= len || text[i] != '"') {
            TQ_LOG_WARNING("#include without a quoted file name dropped");
            st.out->dropped++;
            return i;
        }
        const size_t start = ++i;
        while (i < len && text[i] != '"' && text[i] != '\n' && text[i] != '\r')
            i++;
        if (i >= len || text[i] != '"' || i - start > kMaxValue) {
            TQ_LOG_WARNING("#include with an unterminated or too long file name dropped");
            st.out->dropped++;
            return i;
        }
        include(st, text + start, i - start, depth);
        return i + 1;
    }
    st.out->dropped++;
    if (first_time(st, 'd', text + word, word_len))
        TQ_LOG_WARNING("unknown directive #%.*s dropped", (int)(word_len > 64 ? 64 : word_len), text + word);
    return i;
}

// True when an opcode name followed by '=' starts at text[i].
bool opcode_starts(const char *text, size_t len, size_t i)
{
    size_t j = i;
    while (j < len && is_ident(text[j]))
        j++;
    return j > i && j < len && text[j] == '=';
}

bool directive_starts(const char *text, size_t len, size_t i)
{
    if (i >= len || text[i] != '#')
        return false;
    size_t j = i + 1;
    while (j < len && is_word(text[j]))
        j++;
    return equals(text + i + 1, j - i - 1, "define") || equals(text + i + 1, j - i - 1, "include");
}

bool comment_starts(const char *text, size_t len, size_t i)
{
    return text[i] == '/' && i + 1 < len && (text[i + 1] == '/' || text[i + 1] == '*');
}

// The end of an opcode's value starting at i: the end of the line, a header, a comment, a
// directive or the next opcode, so sample paths may hold spaces.
size_t value_end(const char *text, size_t len, size_t *i)
{
    size_t end = *i;
    while (*i < len) {
        const char v = text[*i];
        if (v == '\n' || v == '\r' || v == '<' || comment_starts(text, len, *i))
            break;
        if (is_blank(v)) {
            size_t k = *i;
            while (k < len && is_blank(text[k]))
                k++;
            if (opcode_starts(text, len, k) || directive_starts(text, len, k))
                break;
            *i = k;
            continue;
        }
        ++*i;
        end = *i;
    }
    return end;
}

void parse_text(State &st, const char *text, size_t len, int depth)
{
    size_t i = 0;
    while (i < len && !st.failed && !st.full) {
        const char c = text[i];
        if (is_space(c) || c == 0) {
            i++;
        } else if (c == '/' && i + 1 < len && text[i + 1] == '/') {
            while (i < len && text[i] != '\n')
                i++;
        } else if (c == '/' && i + 1 < len && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < len && !(text[i] == '*' && text[i + 1] == '/'))
                i++;
            i += 2;
        } else if (c == '<') {
            const size_t start = ++i;
            while (i < len && text[i] != '>' && text[i] != '\n' && text[i] != '<')
                i++;
            if (i < len && text[i] == '>') {
                header(st, text + start, i - start);
                i++;
            }
        } else if (c == '#') {
            i = directive(st, text, len, i, depth);
        } else if (opcode_starts(text, len, i)) {
            const size_t name_start = i;
            while (text[i] != '=')
                i++;
            const size_t name_len = i - name_start;
            i++;
            while (i < len && is_blank(text[i]))
                i++;
            const size_t vs = i;
            const size_t ve = value_end(text, len, &i);
            opcode(st, text + name_start, name_len, text + vs, ve - vs > kMaxValue ? kMaxValue : ve - vs);
        } else {
            // Stray text: skip the word.
            while (i < len && !is_space(text[i]) && text[i] != '<')
                i++;
        }
    }
}

void dir_of(const char *path, char *dir, size_t size)
{
    dir[0] = 0;
    if (!path)
        return;
    const char *slash = nullptr;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            slash = p;
    if (!slash)
        return;
    size_t n = (size_t)(slash - path) + 1;
    if (n >= size)
        n = size - 1;
    memcpy(dir, path, n);
    dir[n] = 0;
}

int parse(const char *text, size_t length, const char *base_dir, const FileId *self, tq_sfz_parse_result *out)
{
    memset(out, 0, sizeof *out);
    for (int32_t &c : out->named_curves)
        c = -1;
    State *st = (State *)calloc(1, sizeof(State));
    if (!st)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    st->out = out;
    st->base_dir = base_dir ? base_dir : "";
    st->header = H_NONE;
    st->curve = -1;
    tq_sfz_region_def_defaults(&st->tmpl[LV_GLOBAL]);
    for (int l = LV_MASTER; l < LV_COUNT; l++)
        st->stale[l] = true;
    if (self)
        st->chain[st->chain_length++] = *self;
    if (text && take_text(*st, length))
        parse_text(*st, text, length, 0);
    if (!st->full)
        finish_region(*st);
    finish_curves(out);
    const int rc = st->failed ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : (st->full ? TQ_TIMELINE_ERR_FULL : 0);
    defines_free(st->defines);
    includes_free(*st);
    free(st);
    return rc;
}

} // namespace

void tq_sfz_region_def_defaults(tq_sfz_region_def *d)
{
    memset(d, 0, sizeof *d);
    d->lokey = 0;
    d->hikey = 127;
    d->lovel = 0;
    d->hivel = 127;
    d->pitch_keycenter = 60;
    d->pitch_keytrack = 100.0f;
    d->amp_veltrack = 100.0f;
    d->amplitude = 100.0f;
    d->amp_keycenter = 60;
    d->pan_keycenter = 60;
    d->width = 100.0f;
    d->amp_velcurve = -1;
    d->end = -1;
    d->loop_mode = TQ_SFZ_LOOP_UNSET;
    d->loop_start = -1;
    d->loop_end = -1;
    d->ampeg_sustain = 100.0f;
    // An off_mode left unset fades over off_time, whose default is the fast fade's time.
    d->off_mode = TQ_SFZ_OFF_TIME;
    d->off_time = 0.006f;
    d->note_selfmask = 1;
    d->seq_length = 1;
    d->seq_position = 1;
    d->lorand = 0.0f;
    d->hirand = 1.0f;
    d->sw_lokey = d->sw_hikey = -1;
    d->sw_lolast = d->sw_hilast = -1;
    d->sw_down = d->sw_up = d->sw_previous = -1;
    d->sw_default = -1;
    d->fil_keycenter = 60;
    d->fil2_keycenter = 60;
    d->group_amplitude = d->master_amplitude = d->global_amplitude = 100.0f;
    d->xfout_lovel = d->xfout_hivel = 127;
}

int tq_sfz_parse(const char *text, size_t length, const char *base_dir, tq_sfz_parse_result *out)
{
    return parse(text, length, base_dir, nullptr, out);
}

int tq_sfz_parse_path(const char *text, size_t length, const char *path, tq_sfz_parse_result *out)
{
    char dir[4096];
    dir_of(path, dir, sizeof dir);
    struct stat sb;
    FileId self;
    const bool exists = path && *path && stat(path, &sb) == 0;
    if (exists)
        self = FileId{sb.st_dev, sb.st_ino};
    return parse(text, length, dir, exists ? &self : nullptr, out);
}

void tq_sfz_parse_result_free(tq_sfz_parse_result *r)
{
    if (!r)
        return;
    free(r->regions);
    free(r->paths);
    free(r->curves);
    memset(r, 0, sizeof *r);
}

const char *tq_sfz_region_path(const tq_sfz_parse_result *r, const tq_sfz_region_def *d)
{
    if (!r || !d || !d->has_sample || d->generator != TQ_SFZ_GEN_NONE || !r->paths)
        return "";
    return r->paths + d->path_offset;
}

const tq_sfz_curve *tq_sfz_result_curve(const tq_sfz_parse_result *r, int32_t i)
{
    if (!r || i < 0 || (uint32_t)i >= r->curve_count)
        return nullptr;
    return &r->curves[i];
}

char *tq_sfz_read_text_file(const char *path, size_t *length)
{
    return read_file(path, length, nullptr);
}

int tq_sfz_parse_key(const char *t, size_t n, int32_t *key)
{
    while (n > 0 && is_space(*t)) {
        t++;
        n--;
    }
    while (n > 0 && is_space(t[n - 1]))
        n--;
    if (n == 0)
        return 0;
    const char c = (char)(t[0] | 0x20);
    if (c >= 'a' && c <= 'g') {
        static const int base[] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
        int semis = base[c - 'a'];
        size_t i = 1;
        if (i < n && t[i] == '#') {
            semis++;
            i++;
        } else if (i < n && t[i] == 'b') {
            semis--;
            i++;
        }
        bool neg = false;
        if (i < n && t[i] == '-') {
            neg = true;
            i++;
        }
        if (i >= n || i + 2 < n)
            return 0; // one or two octave digits
        int oct = 0;
        for (; i < n; i++) {
            if (t[i] < '0' || t[i] > '9')
                return 0;
            oct = oct * 10 + (t[i] - '0');
        }
        const int k = ((neg ? -oct : oct) + 1) * 12 + semis;
        *key = k < -1 ? -1 : (k > 127 ? 127 : k);
        return 1;
    }
    char buf[64];
    if (n >= sizeof buf)
        return 0;
    memcpy(buf, t, n);
    buf[n] = 0;
    double d;
    if (!parse_number(buf, &d))
        return 0;
    const int64_t k = tq_timeline_double_to_i64(d);
    *key = (int32_t)(k < -1 ? -1 : (k > 127 ? 127 : k));
    return 1;
}
