// SFZ text parser. A single pass over the text: comments, headers, directives and opcodes;
// values inherit from <global> to <group> to <region> by copying the template records.
#include "audio/sfz_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

constexpr int kMaxDefines = 256;
constexpr size_t kMaxDefineName = 64;
constexpr size_t kMaxValue = 2048;

enum Header { HEADER_NONE, HEADER_CONTROL, HEADER_GLOBAL, HEADER_GROUP, HEADER_REGION, HEADER_OTHER };

struct Define {
    char name[kMaxDefineName + 1];
    char value[kMaxValue + 1];
};

struct State {
    tq_sfz_parse_result *out;
    const char *base_dir;
    char default_path[kMaxValue + 1];
    Define *defines;
    int define_count;
    int include_count;
    Header header;
    tq_sfz_region_def global;
    tq_sfz_region_def group;
    tq_sfz_region_def region;
    bool failed; // out of memory
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_ident(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool equals(const char *a, size_t n, const char *lit)
{
    return strlen(lit) == n && memcmp(a, lit, n) == 0;
}

// Copies text into dst (capacity kMaxValue + 1), replacing $NAME with the longest matching
// define. One pass: a define's value is not expanded again, so no text can make it recurse.
void substitute(const State &st, const char *text, size_t n, char *dst)
{
    size_t o = 0;
    for (size_t i = 0; i < n && o < kMaxValue;) {
        if (text[i] == '$') {
            const Define *best = NULL;
            size_t best_len = 0;
            for (int d = 0; d < st.define_count; d++) {
                const size_t len = strlen(st.defines[d].name);
                if (len > best_len && len <= n - i && memcmp(text + i, st.defines[d].name, len) == 0) {
                    best = &st.defines[d];
                    best_len = len;
                }
            }
            if (best) {
                for (const char *v = best->value; *v && o < kMaxValue; v++)
                    dst[o++] = *v;
                i += best_len;
                continue;
            }
        }
        dst[o++] = text[i++];
    }
    dst[o] = 0;
}

bool parse_number(const char *v, double *out)
{
    while (is_space(*v))
        v++;
    char *end = NULL;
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
    {"*sine", TQ_SFZ_GEN_SINE},         {"*saw", TQ_SFZ_GEN_SAW},     {"*square", TQ_SFZ_GEN_SQUARE},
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
        TQ_LOG_DEBUG("unknown generator '%s'", value);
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

// Applies one region opcode; false when the opcode (or its value) is not understood.
bool apply_opcode(State &st, tq_sfz_region_def *d, const char *name, size_t n, const char *v)
{
    int32_t key;
    if (equals(name, n, "sample"))
        return set_sample(st, d, v);
    if (equals(name, n, "key")) {
        if (!parse_key_value(v, &key))
            return false;
        d->lokey = d->hikey = d->pitch_keycenter = key;
        return true;
    }
    if (equals(name, n, "lokey"))
        return parse_key_value(v, &d->lokey);
    if (equals(name, n, "hikey"))
        return parse_key_value(v, &d->hikey);
    if (equals(name, n, "pitch_keycenter"))
        return parse_key_value(v, &d->pitch_keycenter);
    if (equals(name, n, "lovel"))
        return parse_i32(v, 0, 127, &d->lovel);
    if (equals(name, n, "hivel"))
        return parse_i32(v, 0, 127, &d->hivel);
    if (equals(name, n, "transpose"))
        return parse_i32(v, -127, 127, &d->transpose);
    if (equals(name, n, "tune"))
        return parse_float(v, -9600.0f, 9600.0f, &d->tune);
    if (equals(name, n, "pitch_keytrack"))
        return parse_float(v, -1200.0f, 1200.0f, &d->pitch_keytrack);
    if (equals(name, n, "volume"))
        return parse_float(v, -144.0f, 48.0f, &d->volume);
    if (equals(name, n, "pan"))
        return parse_float(v, -100.0f, 100.0f, &d->pan);
    if (equals(name, n, "amp_veltrack"))
        return parse_float(v, -100.0f, 100.0f, &d->amp_veltrack);
    if (equals(name, n, "offset"))
        return parse_int(v, 0, INT64_MAX, &d->offset);
    if (equals(name, n, "end"))
        return parse_int(v, 0, INT64_MAX, &d->end);
    if (equals(name, n, "loop_start"))
        return parse_int(v, 0, INT64_MAX, &d->loop_start);
    if (equals(name, n, "loop_end"))
        return parse_int(v, 0, INT64_MAX, &d->loop_end);
    if (equals(name, n, "loop_mode")) {
        static const struct {
            const char *name;
            int mode;
        } modes[] = {{"no_loop", TQ_SFZ_LOOP_NONE},
                     {"one_shot", TQ_SFZ_LOOP_ONE_SHOT},
                     {"loop_continuous", TQ_SFZ_LOOP_CONTINUOUS},
                     {"loop_sustain", TQ_SFZ_LOOP_SUSTAIN}};
        for (const auto &m : modes) {
            if (strcmp(v, m.name) == 0) {
                d->loop_mode = m.mode;
                return true;
            }
        }
        return false;
    }
    if (equals(name, n, "trigger")) {
        if (strcmp(v, "attack") == 0)
            d->trigger = TQ_SFZ_TRIGGER_ATTACK;
        else if (strcmp(v, "release") == 0)
            d->trigger = TQ_SFZ_TRIGGER_RELEASE;
        else
            return false;
        return true;
    }
    if (equals(name, n, "ampeg_delay"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_delay);
    if (equals(name, n, "ampeg_attack"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_attack);
    if (equals(name, n, "ampeg_hold"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_hold);
    if (equals(name, n, "ampeg_decay"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_decay);
    if (equals(name, n, "ampeg_sustain"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_sustain);
    if (equals(name, n, "ampeg_release"))
        return parse_float(v, 0.0f, 100.0f, &d->ampeg_release);
    if (equals(name, n, "group"))
        return parse_int(v, INT64_MIN, INT64_MAX, &d->group);
    if (equals(name, n, "off_by"))
        return parse_int(v, INT64_MIN, INT64_MAX, &d->off_by);
    if (equals(name, n, "seq_length"))
        return parse_i32(v, 1, 100, &d->seq_length);
    if (equals(name, n, "seq_position"))
        return parse_i32(v, 1, 100, &d->seq_position);
    return false;
}

void opcode(State &st, const char *raw_name, size_t raw_n, const char *raw_value, size_t raw_vn)
{
    char name[kMaxValue + 1];
    char value[kMaxValue + 1];
    substitute(st, raw_name, raw_n, name);
    substitute(st, raw_value, raw_vn, value);
    const size_t n = strlen(name);
    bool known = false;
    switch (st.header) {
    case HEADER_CONTROL:
        if (equals(name, n, "default_path")) {
            memcpy(st.default_path, value, strlen(value) + 1);
            known = true;
        }
        break;
    case HEADER_GLOBAL:
        known = apply_opcode(st, &st.global, name, n, value);
        // Regions may follow <global> without a <group>: they inherit through the group.
        st.group = st.global;
        break;
    case HEADER_GROUP:
        known = apply_opcode(st, &st.group, name, n, value);
        break;
    case HEADER_REGION:
        known = apply_opcode(st, &st.region, name, n, value);
        break;
    default:
        break;
    }
    if (!known && !st.failed) {
        st.out->unknown_opcodes++;
        TQ_LOG_DEBUG("ignored opcode '%s=%s'", name, value);
    }
}

void finish_region(State &st)
{
    if (st.header != HEADER_REGION)
        return;
    tq_sfz_parse_result *r = st.out;
    if (r->count == r->capacity) {
        const uint32_t cap = r->capacity ? r->capacity * 2 : 32;
        if (cap <= r->capacity) {
            st.failed = true;
            return;
        }
        tq_sfz_region_def *p = (tq_sfz_region_def *)realloc(r->regions, (size_t)cap * sizeof(tq_sfz_region_def));
        if (!p) {
            st.failed = true;
            return;
        }
        r->regions = p;
        r->capacity = cap;
    }
    r->regions[r->count++] = st.region;
}

void header(State &st, const char *name, size_t n)
{
    finish_region(st);
    if (equals(name, n, "control")) {
        st.header = HEADER_CONTROL;
    } else if (equals(name, n, "global")) {
        st.header = HEADER_GLOBAL;
        tq_sfz_region_def_defaults(&st.global);
        st.group = st.global;
    } else if (equals(name, n, "group")) {
        st.header = HEADER_GROUP;
        st.group = st.global;
    } else if (equals(name, n, "region")) {
        st.header = HEADER_REGION;
        st.region = st.group;
    } else {
        st.header = HEADER_OTHER;
        TQ_LOG_DEBUG("ignored header <%.*s>", (int)(n > 64 ? 64 : n), name);
    }
}

void parse_text(State &st, const char *text, size_t len, int depth);

void directive(State &st, const char *line, size_t n, int depth)
{
    size_t i = 0;
    while (i < n && is_ident(line[i]))
        i++;
    const size_t word = i;
    while (i < n && is_blank(line[i]))
        i++;
    if (equals(line, word, "define")) {
        const size_t name_start = i;
        while (i < n && is_ident(line[i]))
            i++;
        const size_t name_len = i - name_start;
        if (name_len < 2 || line[name_start] != '$' || name_len > kMaxDefineName)
            return;
        while (i < n && is_blank(line[i]))
            i++;
        size_t end = n;
        while (end > i && is_space(line[end - 1]))
            end--;
        Define *slot = NULL;
        for (int d = 0; d < st.define_count; d++)
            if (equals(line + name_start, name_len, st.defines[d].name))
                slot = &st.defines[d];
        if (!slot) {
            if (st.define_count == kMaxDefines)
                return;
            slot = &st.defines[st.define_count++];
            memcpy(slot->name, line + name_start, name_len);
            slot->name[name_len] = 0;
        }
        substitute(st, line + i, end - i, slot->value);
    } else if (equals(line, word, "include")) {
        if (i >= n || line[i] != '"')
            return;
        const size_t start = ++i;
        while (i < n && line[i] != '"')
            i++;
        if (i >= n || i - start > kMaxValue)
            return;
        if (depth >= TQ_SFZ_MAX_INCLUDE_DEPTH || st.include_count >= TQ_SFZ_MAX_INCLUDES) {
            TQ_LOG_WARNING("#include skipped: too many or too deeply nested includes");
            return;
        }
        st.include_count++;
        char rel[kMaxValue + 1];
        memcpy(rel, line + start, i - start);
        rel[i - start] = 0;
        uint32_t off, plen;
        if (!add_path(st, st.base_dir, "", rel, &off, &plen)) {
            st.failed = true;
            return;
        }
        size_t flen = 0;
        char *file = tq_sfz_read_text_file(st.out->paths + off, &flen);
        // The path is not a sample path: take it back out of the path text.
        st.out->paths_length = off;
        if (!file) {
            TQ_LOG_WARNING("could not read #include \"%s\"", rel);
            return;
        }
        parse_text(st, file, flen, depth + 1);
        free(file);
    }
}

// True when an opcode name followed by '=' starts at text[i].
bool opcode_starts(const char *text, size_t len, size_t i)
{
    size_t j = i;
    while (j < len && is_ident(text[j]))
        j++;
    return j > i && j < len && text[j] == '=';
}

void parse_text(State &st, const char *text, size_t len, int depth)
{
    size_t i = 0;
    while (i < len && !st.failed) {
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
            const size_t start = ++i;
            while (i < len && text[i] != '\n' && text[i] != '\r')
                i++;
            directive(st, text + start, i - start, depth);
        } else if (opcode_starts(text, len, i)) {
            const size_t name_start = i;
            while (text[i] != '=')
                i++;
            const size_t name_len = i - name_start;
            const size_t value_start = ++i;
            // A value runs to the end of the line, a header, a comment or the next opcode, so
            // sample paths may hold spaces.
            size_t value_end = i;
            while (i < len) {
                const char v = text[i];
                if (v == '\n' || v == '\r' || v == '<' || (v == '/' && i + 1 < len && text[i + 1] == '/'))
                    break;
                if (is_blank(v)) {
                    size_t k = i;
                    while (k < len && is_blank(text[k]))
                        k++;
                    if (opcode_starts(text, len, k))
                        break;
                    i = k;
                    continue;
                }
                i++;
                value_end = i;
            }
            size_t vs = value_start;
            while (vs < value_end && is_blank(text[vs]))
                vs++;
            opcode(st, text + name_start, name_len, text + vs, value_end - vs > kMaxValue ? kMaxValue : value_end - vs);
        } else {
            // Stray text: skip the word.
            while (i < len && !is_space(text[i]) && text[i] != '<')
                i++;
        }
    }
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
    d->end = -1;
    d->loop_mode = TQ_SFZ_LOOP_UNSET;
    d->loop_start = -1;
    d->loop_end = -1;
    d->ampeg_sustain = 100.0f;
    d->seq_length = 1;
    d->seq_position = 1;
}

int tq_sfz_parse(const char *text, size_t length, const char *base_dir, tq_sfz_parse_result *out)
{
    memset(out, 0, sizeof *out);
    State *st = (State *)calloc(1, sizeof(State));
    Define *defines = (Define *)calloc(kMaxDefines, sizeof(Define));
    if (!st || !defines) {
        free(st);
        free(defines);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    st->out = out;
    st->base_dir = base_dir ? base_dir : "";
    st->defines = defines;
    st->header = HEADER_NONE;
    tq_sfz_region_def_defaults(&st->global);
    st->group = st->global;
    st->region = st->global;
    if (text)
        parse_text(*st, text, length, 0);
    finish_region(*st);
    const bool failed = st->failed;
    free(defines);
    free(st);
    return failed ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : 0;
}

void tq_sfz_parse_result_free(tq_sfz_parse_result *r)
{
    if (!r)
        return;
    free(r->regions);
    free(r->paths);
    memset(r, 0, sizeof *r);
}

const char *tq_sfz_region_path(const tq_sfz_parse_result *r, const tq_sfz_region_def *d)
{
    if (!r || !d || !d->has_sample || d->generator != TQ_SFZ_GEN_NONE || !r->paths)
        return "";
    return r->paths + d->path_offset;
}

char *tq_sfz_read_text_file(const char *path, size_t *length)
{
    if (!path || !*path)
        return NULL;
    // O_NONBLOCK so that a FIFO named by outside text cannot block the open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < 0 ||
        (uint64_t)sb.st_size > TQ_SFZ_MAX_FILE_BYTES) {
        close(fd);
        return NULL;
    }
    const size_t size = (size_t)sb.st_size;
    char *buf = (char *)malloc(size + 1);
    if (!buf) {
        close(fd);
        return NULL;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = 0;
    if (length)
        *length = got;
    return buf;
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
        *key = k < 0 ? 0 : (k > 127 ? 127 : k);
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
    *key = (int32_t)(k < 0 ? 0 : (k > 127 ? 127 : k));
    return 1;
}
