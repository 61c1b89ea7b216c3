// The descriptor of one named, typed parameter of a component. Every component kind has a
// constant table of them; script sinks build theirs at run time. Descriptors are plain
// values: tables are copied by value and own nothing.
#ifndef TQ_FOUNDATION_PARAM_H
#define TQ_FOUNDATION_PARAM_H

#include <cstdint>
#include <type_traits>

typedef uint32_t tq_timeline_param_type;
enum : uint32_t {
    TQ_TIMELINE_PARAM_TYPE_BOOL = 0,
    TQ_TIMELINE_PARAM_TYPE_INT = 1,
    TQ_TIMELINE_PARAM_TYPE_FLOAT = 2,
    TQ_TIMELINE_PARAM_TYPE_STRING = 3,
    // No value: setting it fires an action.
    TQ_TIMELINE_PARAM_TYPE_TRIG = 4,
};

#define TQ_TIMELINE_PARAM_NAME_SIZE 128
#define TQ_TIMELINE_PARAM_STRING_SIZE 128

struct tq_timeline_param_info {
    uint32_t type;                          // a tq_timeline_param_type
    char name[TQ_TIMELINE_PARAM_NAME_SIZE]; // NUL-terminated
    int32_t flags;                          // 0 in built-in tables, 3 for script parameters
    union {
        struct {
            uint8_t def; // 0 or 1
        } b;
        struct {
            int64_t min, max, def;
        } i;
        struct {
            double min, max, def;
        } f;
        struct {
            int32_t min_len, max_len;
            char def[TQ_TIMELINE_PARAM_STRING_SIZE];
        } s;
    } value; // by type; trig uses none of it
};
static_assert(std::is_trivially_copyable_v<tq_timeline_param_info>);

// Builders for the constant descriptor tables of the component kinds; names longer than
// the descriptor holds are cut.
constexpr tq_timeline_param_info tq_timeline_param_info_named_(uint32_t type, const char *name)
{
    tq_timeline_param_info p{};
    p.type = type;
    for (int k = 0; k < TQ_TIMELINE_PARAM_NAME_SIZE - 1 && name[k]; ++k)
        p.name[k] = name[k];
    return p;
}

constexpr tq_timeline_param_info tq_timeline_param_info_bool(const char *name, bool def)
{
    tq_timeline_param_info p = tq_timeline_param_info_named_(TQ_TIMELINE_PARAM_TYPE_BOOL, name);
    p.value.b.def = def ? 1 : 0;
    return p;
}

constexpr tq_timeline_param_info tq_timeline_param_info_int(const char *name, int64_t min, int64_t max, int64_t def)
{
    tq_timeline_param_info p = tq_timeline_param_info_named_(TQ_TIMELINE_PARAM_TYPE_INT, name);
    p.value.i.min = min;
    p.value.i.max = max;
    p.value.i.def = def;
    return p;
}

constexpr tq_timeline_param_info tq_timeline_param_info_float(const char *name, double min, double max, double def)
{
    tq_timeline_param_info p = tq_timeline_param_info_named_(TQ_TIMELINE_PARAM_TYPE_FLOAT, name);
    p.value.f.min = min;
    p.value.f.max = max;
    p.value.f.def = def;
    return p;
}

// An empty default text.
constexpr tq_timeline_param_info tq_timeline_param_info_string(const char *name, int32_t min_len, int32_t max_len)
{
    tq_timeline_param_info p = tq_timeline_param_info_named_(TQ_TIMELINE_PARAM_TYPE_STRING, name);
    p.value.s.min_len = min_len;
    p.value.s.max_len = max_len;
    return p;
}

// count zeroed descriptors in one heap block, the first one's flags set to 3; nullptr when
// count <= 0 or memory runs out. Release with tq_timeline_param_info_free.
tq_timeline_param_info *tq_timeline_param_info_alloc(int count);
void tq_timeline_param_info_free(tq_timeline_param_info *p);

uint32_t tq_timeline_param_info_get_type(const tq_timeline_param_info *p);
const char *tq_timeline_param_info_get_name(const tq_timeline_param_info *p);
// int min converted, float min; 0 for other types.
double tq_timeline_param_info_get_min(const tq_timeline_param_info *p);
// 1 for bool, int max converted, float max; 0 otherwise.
double tq_timeline_param_info_get_max(const tq_timeline_param_info *p);
// bool default as 0 or 1, int default converted, float default; 0 otherwise.
double tq_timeline_param_info_get_def(const tq_timeline_param_info *p);
// int min; float min rounded half away from zero (saturating, NaN 0); 0 otherwise.
int64_t tq_timeline_param_info_get_int_min(const tq_timeline_param_info *p);
// 1 for bool; int max; float max rounded half away from zero; 0 otherwise.
int64_t tq_timeline_param_info_get_int_max(const tq_timeline_param_info *p);
// bool default; int default; float default truncated toward zero; 0 otherwise.
int64_t tq_timeline_param_info_get_int_def(const tq_timeline_param_info *p);
// The string lengths of a string descriptor; 0 for other types.
int tq_timeline_param_info_get_min_len(const tq_timeline_param_info *p);
int tq_timeline_param_info_get_max_len(const tq_timeline_param_info *p);
// The default text of a string descriptor; the empty text for other types.
const char *tq_timeline_param_info_get_str_def(const tq_timeline_param_info *p);

#endif
