// A script registry with the Lua language enabled, and short forms of its calls, shared
// by the scripting tests.
#ifndef TQ_TESTS_SCRIPTING_SCRIPT_UTIL_H
#define TQ_TESTS_SCRIPTING_SCRIPT_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/status.h"
#include "scripting/registry.h"
#include "scripting/scripting_internal.h"
#include "support.h"
#include "timeline/context_util.h"

namespace script_test {

using ctx_test::vi;
using ctx_test::vs;
using test_support::log_capture;

struct lua_registry : ::testing::Test {
    tq_timeline_scripting reg;
    int lua = -1;
    void SetUp() override
    {
        ASSERT_EQ(tq_timeline_scripting_init(&reg, nullptr), 0);
        lua = tq_timeline_scripting_find_lang(&reg, "lua");
        ASSERT_GE(lua, 0);
        ASSERT_EQ(tq_timeline_scripting_enable_lang(&reg, lua), 0);
    }
    void TearDown() override
    {
        // Every engine entry leaves the state's stack as it found it.
        EXPECT_EQ(lua_gettop(L()), 0);
        tq_timeline_scripting_deinit(&reg);
    }
    lua_State *L() { return tq_timeline_script_lang_lua_state(&reg.langs[lua]); }
    tq_timeline_script_lang *lang() { return &reg.langs[lua]; }
    int load(const std::string &text, const char *name = nullptr)
    {
        return tq_timeline_scripting_load_script(&reg, lua, text.data(), text.size(), name);
    }
    int call(int id, const char *name, const char *typetag = "", std::vector<tq_timeline_osc_value> args = {},
             int ret_max = 0, void *ret = nullptr)
    {
        return tq_timeline_scripting_call_function(&reg, id, name, typetag, (int)args.size(), args.data(), ret_max,
                                                   ret);
    }
    int exists(int id, const char *name)
    {
        return tq_timeline_scripting_function_exists(&reg, id, name, (int)strlen(name));
    }
    std::string error() { return tq_timeline_scripting_get_lang_error_message(&reg, lua); }
    // Loads a script that must load; its id.
    int must_load(const std::string &text)
    {
        int id = load(text);
        EXPECT_GE(id, 0) << error();
        return id;
    }
};

} // namespace script_test

#endif
