// Typed getters over the JSON library's tree with the engine's status codes. Texts and
// items returned point into the caller's tree; they are not copies. Out arguments may be
// nullptr and are written only on success. Object keys match without regard to letter case.
#ifndef TQ_FOUNDATION_JSON_H
#define TQ_FOUNDATION_JSON_H

#include <cjson/cJSON.h>

// 0, or -21 when item is not of that kind.
int tq_timeline_json_get_string(const cJSON *item, const char **out);
int tq_timeline_json_get_number(const cJSON *item, double *out);
int tq_timeline_json_get_bool(const cJSON *item, bool *out);
// The array's size, -21 when item is not an array.
int tq_timeline_json_get_length(const cJSON *item);

// 0; -7 when array is not an array; -3 when there is no element at index; -21 when the
// element is of another kind. "table" means a JSON object.
int tq_timeline_json_array_get_string(const cJSON *array, int index, const char **out);
int tq_timeline_json_array_get_number(const cJSON *array, int index, double *out);
int tq_timeline_json_array_get_bool(const cJSON *array, int index, bool *out);
int tq_timeline_json_array_get_array(const cJSON *array, int index, cJSON **out);
int tq_timeline_json_array_get_table(const cJSON *array, int index, cJSON **out);

// 0; -7 when object is not an object; -3 when the key is missing; -21 when the value is
// of another kind.
int tq_timeline_json_table_get_string(const cJSON *object, const char *key, const char **out);
int tq_timeline_json_table_get_number(const cJSON *object, const char *key, double *out);
int tq_timeline_json_table_get_bool(const cJSON *object, const char *key, bool *out);
int tq_timeline_json_table_get_array(const cJSON *object, const char *key, cJSON **out);
int tq_timeline_json_table_get_table(const cJSON *object, const char *key, cJSON **out);

#endif
