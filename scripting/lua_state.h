// The Lua language of the script registry, on LuaJIT through the Lua 5.1 embedding
// interface: one state per engine, every script loaded into its own jailed environment E
// that sees fourteen globals and its function table R, calls with OSC-typed arguments,
// existence checks and compilation to bytecode.
//
// What holds the jail:
// - Only source text loads (bytecode is refused on every path: LuaJIT does not verify it).
// - Engine code touches script-owned tables with raw access and does its Lua work inside
//   protected calls, so neither a metamethod nor running out of memory raises through it.
// - Every entry into script code runs under an instruction budget; once spent, every
//   further instruction raises again, so a pcall inside the script cannot swallow it. The
//   JIT compiler is off because compiled traces do not run count hooks.
// - Closures in R reach their script only through a handle that unloading invalidates.
//
// Threads: the state has no lock. Everything here runs on the engine's control side
// (under the process mutex or during track addition), never on the render thread.
#ifndef TQ_SCRIPTING_LUA_STATE_H
#define TQ_SCRIPTING_LUA_STATE_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "scripting/registry.h"

// The instructions one entry into Lua may run before it fails with "ran too long".
#define TQ_TIMELINE_LUA_DEFAULT_BUDGET 100000000

// What an R closure keeps of its script: the record while it is loaded, NULL after.
struct tq_timeline_lua_handle {
    tq_timeline_script *script;
};

// A Lua script record: the common part, then the Lua data.
struct tq_timeline_script_lua {
    tq_timeline_script script;
    int32_t reference;        // the script's table in __refs
    int32_t handle_reference; // the handle in __refs, so it outlives every closure until unload
    tq_timeline_lua_handle *handle;
};

// The rows of R: a Lua name and its native function, closed by an empty row.
struct tq_timeline_lua_api_row {
    const char *name;
    lua_CFunction func;
};
#define TQ_TIMELINE_LUA_API_ROW_COUNT 65
extern const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1];

// The built-in modules R.base and R.string as Lua source (names as the design spells them).
extern const char *const asset_lua_base;
extern const char *const asset_lua_string;

// The language descriptor, the one row of TQ_TIMELINE_SCRIPTING_LANG_FUNCS_.
const tq_timeline_script_lang *tq_timeline_script_lang_lua(void);

int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang);
// 0, -60 (syntax or run error, no table returned), -2 out of memory, -666 broken __refs.
int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length);
// Invalidates the script's handle and releases its references, so its environment, R and
// closures can be collected; a closure kept elsewhere then raises "script unloaded".
void tq_timeline_script_lang_lua_deinit_script(tq_timeline_script *script);
// Calls the script table's field name with one value per typetag letter (stopping at the
// typetag's end). The length of a blob result copied into ret, 0, or -22 (unsupported
// letter), -60 (Lua error, too long, blob larger than ret_max), -2, -666.
int tq_timeline_script_lang_lua_call_function(tq_timeline_script *script, const char *name, const char *typetag,
                                              int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret);
// 1 when the script table's field name (read raw) is a function, else -20; -666, -2.
int tq_timeline_script_lang_lua_function_exists(tq_timeline_script *script, const char *name, int name_length);
// Bytecode of a source (text only) in a separate state; its length or -2, -4, -60.
int tq_timeline_script_lang_lua_compile(tq_timeline_script_lang *lang, const char *source, size_t length, void **out);

// The compile reader: hands out the source in pieces of at most 1023 bytes, stopping at a
// zero byte, which ends the source.
struct tq_timeline_lua_compile_reader_state {
    const char *source;
    size_t position;
    size_t length;
    char buffer[1024];
};
const char *tq_timeline_script_lang_lua_compile_reader(lua_State *L, void *data, size_t *size);
// The compile writer: appends each piece, growing the buffer in steps of 1024 bytes.
struct tq_timeline_lua_compile_buffer {
    size_t capacity;
    size_t size;
    char *data;
    int status; // 0, or the code of the first failure
};
int tq_timeline_script_lang_lua_compile_writer(lua_State *L, const void *piece, size_t size, void *data);

// The Lua state of an enabled language entry; NULL when disabled.
lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang);
// The instructions each entry into Lua may run (values below 1 restore the default), and
// the bytes the state may hold (0: no limit). Tests and the fuzzer make them small.
void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions);
void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes);

// lua_pcall of script code under the instruction budget: the outermost entry arms it,
// nested entries share it. A spent budget gives LUA_ERRRUN with the "ran too long"
// message even when the script caught the error itself.
int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults);

// The script of the running R closure (its first upvalue, the handle). Raises "script
// unloaded" for an invalidated handle and "The Lua script closure upvalue is missing."
// (with a CRITICAL line) when there is no handle. Only for native functions in R.
tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L);

#endif
