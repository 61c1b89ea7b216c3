/*
 * Checks the JSON helpers that read values from cJSON trees: getters on a single item, getters by
 * array index and getters by object key. Each returns 0 and writes the output on success, or an
 * error code with the output left as it was: VALUE_TYPE when the value has the wrong type,
 * NOT_FOUND for a missing index or key, and UNSUPPORTED when the container is null or of the wrong
 * kind. Array and object results point into the parsed tree rather than being copies, so they live
 * only as long as the doc that owns it.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/status.h"

namespace {

// Owns one parsed tree and deletes it at scope end; root is null when the text does not parse. A
// copy would delete the same tree twice, so copies must not be made.
struct doc {
    cJSON *root;
    explicit doc(const char *text) : root(cJSON_Parse(text)) {}
    ~doc() { cJSON_Delete(root); }
};

TEST(Json, ItemGetters)
{
    doc d(R"(["text", 2.5, true, false, null, [1,2,3], {"k": 1}])");
    ASSERT_NE(d.root, nullptr);
    const char *s = nullptr;
    double n = 0;
    bool b = false;
    EXPECT_EQ(tq_timeline_json_get_length(d.root), 7);
    // A length is given only for containers; a string item gives VALUE_TYPE.
    EXPECT_EQ(tq_timeline_json_get_length(cJSON_GetArrayItem(d.root, 0)), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(tq_timeline_json_get_string(cJSON_GetArrayItem(d.root, 0), &s), 0);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(tq_timeline_json_get_number(cJSON_GetArrayItem(d.root, 1), &n), 0);
    EXPECT_EQ(n, 2.5);
    EXPECT_EQ(tq_timeline_json_get_bool(cJSON_GetArrayItem(d.root, 2), &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(tq_timeline_json_get_bool(cJSON_GetArrayItem(d.root, 3), &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(tq_timeline_json_get_number(cJSON_GetArrayItem(d.root, 0), &n), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(tq_timeline_json_get_string(nullptr, &s), TQ_TIMELINE_ERR_VALUE_TYPE);
    // The JSON null item is not a bool, so the result is a type error.
    EXPECT_EQ(tq_timeline_json_get_bool(cJSON_GetArrayItem(d.root, 4), nullptr), TQ_TIMELINE_ERR_VALUE_TYPE);
}

TEST(Json, ArrayGetters)
{
    doc d(R"(["text", 2.5, true, [1], {"k": 1}])");
    doc obj(R"({"a": 1})");
    const char *s = nullptr;
    double n = -1;
    bool b = false;
    cJSON *item = nullptr;
    EXPECT_EQ(tq_timeline_json_array_get_string(d.root, 0, &s), 0);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(tq_timeline_json_array_get_number(d.root, 1, &n), 0);
    EXPECT_EQ(n, 2.5);
    EXPECT_EQ(tq_timeline_json_array_get_bool(d.root, 2, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(tq_timeline_json_array_get_array(d.root, 3, &item), 0);
    // The pointer equals the tree's own node, so nothing is copied or to be freed.
    EXPECT_EQ(item, cJSON_GetArrayItem(d.root, 3)); // points into the tree
    EXPECT_EQ(tq_timeline_json_array_get_table(d.root, 4, &item), 0);
    EXPECT_EQ(item, cJSON_GetArrayItem(d.root, 4));

    n = -1;
    // An object passed where an array is needed, or a null container, gives UNSUPPORTED rather
    // than NOT_FOUND.
    EXPECT_EQ(tq_timeline_json_array_get_number(obj.root, 0, &n), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_json_array_get_number(nullptr, 0, &n), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_json_array_get_number(d.root, 5, &n), TQ_TIMELINE_ERR_NOT_FOUND);
    // Both index 5, one past the last, and -1 count as missing.
    EXPECT_EQ(tq_timeline_json_array_get_number(d.root, -1, &n), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_json_array_get_number(d.root, 0, &n), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(tq_timeline_json_array_get_table(d.root, 3, &item), TQ_TIMELINE_ERR_VALUE_TYPE);
    // None of the failing calls above wrote to n.
    EXPECT_EQ(n, -1);
}

TEST(Json, TableGetters)
{
    doc d(R"({"Name": "x", "num": 3, "flag": false, "list": [], "sub": {}})");
    doc arr("[1]");
    const char *s = nullptr;
    double n = -1;
    bool b = true;
    cJSON *item = nullptr;
    // The stored key is "Name", so the lookup succeeds only because keys are matched without
    // regard to case.
    EXPECT_EQ(tq_timeline_json_table_get_string(d.root, "name", &s), 0); // keys ignore case
    EXPECT_STREQ(s, "x");
    EXPECT_EQ(tq_timeline_json_table_get_number(d.root, "num", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(tq_timeline_json_table_get_bool(d.root, "flag", &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(tq_timeline_json_table_get_array(d.root, "list", &item), 0);
    EXPECT_TRUE(cJSON_IsArray(item));
    EXPECT_EQ(tq_timeline_json_table_get_table(d.root, "sub", &item), 0);
    EXPECT_TRUE(cJSON_IsObject(item));

    n = -1;
    EXPECT_EQ(tq_timeline_json_table_get_number(arr.root, "num", &n), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_json_table_get_number(d.root, "missing", &n), TQ_TIMELINE_ERR_NOT_FOUND);
    // A null key is treated as missing.
    EXPECT_EQ(tq_timeline_json_table_get_number(d.root, nullptr, &n), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_json_table_get_number(d.root, "Name", &n), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(n, -1);
    // With a null output the array getter reports VALUE_TYPE, yet the number getter still returns
    // 0 for a number found.
    EXPECT_EQ(tq_timeline_json_table_get_array(d.root, "sub", nullptr), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(tq_timeline_json_table_get_number(d.root, "num", nullptr), 0);
}

} // namespace
