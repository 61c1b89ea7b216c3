// A plain Lua state for the bridge and music-object tests: the standard libraries and a
// global table R holding osc_encode, osc_decode, tuning_new, scale_new and chord_new, with
// helpers that run a chunk and report its error text.
#ifndef TQ_TESTS_SCRIPTING_LUA_BRIDGE_UTIL_H
#define TQ_TESTS_SCRIPTING_LUA_BRIDGE_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "scripting/lua_bridge.h"
#include "scripting/lua_music.h"

namespace lua_test {

class state : public ::testing::Test {
protected:
    lua_State *L = nullptr;

    void SetUp() override
    {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        lua_newtable(L);
        luaL_register(L, nullptr, TQ_TIMELINE_LUA_BRIDGE_FUNCS_);
        luaL_register(L, nullptr, TQ_TIMELINE_LUA_MUSIC_FUNCS_);
        lua_setglobal(L, "R");
    }
    void TearDown() override
    {
        if (L)
            lua_close(L);
    }

    // Runs code with its results left on the stack; "" on success, else the error text
    // (stack then as before).
    std::string run(const std::string &code, int nresults = LUA_MULTRET)
    {
        const int top = lua_gettop(L);
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, nresults, 0) != 0) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(non-string error)";
            lua_settop(L, top);
            return msg;
        }
        return "";
    }

    // Runs code that must succeed and returns its one boolean result.
    bool truth(const std::string &code)
    {
        const std::string err = run("return " + code, 1);
        EXPECT_EQ(err, "") << code;
        const bool v = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return v;
    }

    double number(const std::string &code)
    {
        const std::string err = run("return " + code, 1);
        EXPECT_EQ(err, "") << code;
        const double v = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return v;
    }

    std::string text(const std::string &code)
    {
        const std::string err = run("return " + code, 1);
        EXPECT_EQ(err, "") << code;
        size_t n = 0;
        const char *s = lua_tolstring(L, -1, &n);
        std::string v = s ? std::string(s, n) : "(not a string)";
        lua_pop(L, 1);
        return v;
    }

    // The error text of code, which must fail; the position prefix is kept.
    std::string error(const std::string &code)
    {
        const std::string err = run(code, 0);
        EXPECT_NE(err, "") << code << " did not raise";
        return err;
    }
};

}  // namespace lua_test

#endif
