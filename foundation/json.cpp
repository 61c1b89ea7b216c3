/*
 * Each array or table getter first resolves the element through one of two lookup helpers, which
 * report a missing container or element through an out status. It then checks the element's kind
 * with the single-item getters or with get_kind. The status from a lookup is read only when the
 * lookup returned nullptr, so err starting at 0 never comes out as a false result.
 */
#include "foundation/json.h"

#include "foundation/status.h"

int tq_timeline_json_get_string(const cJSON *item, const char **out)
{
    if (!cJSON_IsString(item))
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    if (out)
        *out = cJSON_GetStringValue(item);
    return 0;
}

int tq_timeline_json_get_number(const cJSON *item, double *out)
{
    if (!cJSON_IsNumber(item))
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    if (out)
        *out = cJSON_GetNumberValue(item);
    return 0;
}

int tq_timeline_json_get_bool(const cJSON *item, bool *out)
{
    if (!cJSON_IsBool(item))
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    if (out)
        *out = cJSON_IsTrue(item);
    return 0;
}

// Errors are negative, so an empty array's 0 is still told apart from a wrong kind.
int tq_timeline_json_get_length(const cJSON *item)
{
    if (!cJSON_IsArray(item))
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    return cJSON_GetArraySize(item);
}

namespace {

// The element at index, or nullptr with the status in *err.
const cJSON *array_element(const cJSON *array, int index, int *err)
{
    if (!cJSON_IsArray(array)) {
        *err = TQ_TIMELINE_ERR_UNSUPPORTED;
        return nullptr;
    }
    // The library gives no item for a negative index or one past the end, so both come back as not
    // found.
    const cJSON *e = cJSON_GetArrayItem(array, index);
    if (e == nullptr)
        *err = TQ_TIMELINE_ERR_NOT_FOUND;
    return e;
}

const cJSON *table_element(const cJSON *object, const char *key, int *err)
{
    if (!cJSON_IsObject(object)) {
        *err = TQ_TIMELINE_ERR_UNSUPPORTED;
        return nullptr;
    }
    // A nullptr key is treated as a missing key rather than passed to the lookup.
    const cJSON *e = key ? cJSON_GetObjectItem(object, key) : nullptr;
    if (e == nullptr)
        *err = TQ_TIMELINE_ERR_NOT_FOUND;
    return e;
}

// Shared by the array and table getters: is_kind is the library's own kind test, cJSON_IsArray or
// cJSON_IsObject.
int get_kind(const cJSON *e, cJSON_bool (*is_kind)(const cJSON *), cJSON **out)
{
    if (!is_kind(e))
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    // The item is handed back without const because callers receive a cJSON * into their own tree.
    if (out)
        *out = (cJSON *)e;
    return 0;
}

} // namespace

int tq_timeline_json_array_get_string(const cJSON *array, int index, const char **out)
{
    int err = 0;
    const cJSON *e = array_element(array, index, &err);
    // The lookup's error is returned only when it produced no element; otherwise the kind check
    // decides.
    return e ? tq_timeline_json_get_string(e, out) : err;
}

int tq_timeline_json_array_get_number(const cJSON *array, int index, double *out)
{
    int err = 0;
    const cJSON *e = array_element(array, index, &err);
    return e ? tq_timeline_json_get_number(e, out) : err;
}

int tq_timeline_json_array_get_bool(const cJSON *array, int index, bool *out)
{
    int err = 0;
    const cJSON *e = array_element(array, index, &err);
    return e ? tq_timeline_json_get_bool(e, out) : err;
}

int tq_timeline_json_array_get_array(const cJSON *array, int index, cJSON **out)
{
    int err = 0;
    const cJSON *e = array_element(array, index, &err);
    return e ? get_kind(e, cJSON_IsArray, out) : err;
}

int tq_timeline_json_array_get_table(const cJSON *array, int index, cJSON **out)
{
    int err = 0;
    const cJSON *e = array_element(array, index, &err);
    return e ? get_kind(e, cJSON_IsObject, out) : err;
}

int tq_timeline_json_table_get_string(const cJSON *object, const char *key, const char **out)
{
    int err = 0;
    const cJSON *e = table_element(object, key, &err);
    return e ? tq_timeline_json_get_string(e, out) : err;
}

int tq_timeline_json_table_get_number(const cJSON *object, const char *key, double *out)
{
    int err = 0;
    const cJSON *e = table_element(object, key, &err);
    return e ? tq_timeline_json_get_number(e, out) : err;
}

int tq_timeline_json_table_get_bool(const cJSON *object, const char *key, bool *out)
{
    int err = 0;
    const cJSON *e = table_element(object, key, &err);
    return e ? tq_timeline_json_get_bool(e, out) : err;
}

int tq_timeline_json_table_get_array(const cJSON *object, const char *key, cJSON **out)
{
    int err = 0;
    const cJSON *e = table_element(object, key, &err);
    return e ? get_kind(e, cJSON_IsArray, out) : err;
}

// Same pattern as the other table getters; a value that is an array rather than an object fails
// the kind check.
int tq_timeline_json_table_get_table(const cJSON *object, const char *key, cJSON **out)
{
    int err = 0;
    const cJSON *e = table_element(object, key, &err);
    return e ? get_kind(e, cJSON_IsObject, out) : err;
}
