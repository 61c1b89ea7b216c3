// A plain Lua state for the bridge and music-object tests: the standard libraries and a
// global table R holding osc_encode, osc_decode, tuning_new, scale_new and chord_new, with
// helpers that run a chunk and report its error text.
#ifndef TQ_TESTS_SCRIPTING_LUA_BRIDGE_UTIL_H
#define TQ_TESTS_SCRIPTING_LUA_BRIDGE_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "scripting/lua_bridge.h"
#include "scripting/scripting_internal.h"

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

    // Runs "return <expr>", which must succeed, and reads its one result with read.
    template <class T, class F>
    T result(const std::string &expr, F read)
    {
        const std::string err = run("return " + expr, 1);
        EXPECT_EQ(err, "") << expr;
        T v = err.empty() ? read(L) : T();
        if (err.empty())
            lua_pop(L, 1);
        return v;
    }
    bool truth(const std::string &expr)
    {
        return result<bool>(expr, [](lua_State *S) { return lua_toboolean(S, -1) != 0; });
    }
    double number(const std::string &expr)
    {
        return result<double>(expr, [](lua_State *S) { return (double)lua_tonumber(S, -1); });
    }
    std::string text(const std::string &expr)
    {
        return result<std::string>(expr, [](lua_State *S) {
            size_t n = 0;
            const char *s = lua_tolstring(S, -1, &n);
            return s ? std::string(s, n) : std::string("(not a string)");
        });
    }

    // The error text of code, which must fail; the position prefix is kept.
    std::string error(const std::string &code)
    {
        const std::string err = run(code, 0);
        EXPECT_NE(err, "") << code << " did not raise";
        return err;
    }
};

} // namespace lua_test

#endif
