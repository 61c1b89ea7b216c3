// How much C stack the Lua compiler needs for a chunk, told before it runs. The compiler
// recurses once per nested function body (about 1.2 KB of C stack each in this LuaJIT), block,
// bracket and operator, up to its own limit of 200 levels; a hostile chunk of nested
// functions needs more than 200 KB, enough to overflow a host thread with a small stack.
// The scan reads the source as the compiler's lexer does (long brackets, comments, strings
// with escapes, line ends), keeps the constructs that are open, and charges each the stack
// that the compiler was measured to take for it, rounded up.
//
// Threads: none of its own; it only reads the source.
#ifndef TQ_SCRIPTING_LUA_NESTING_H
#define TQ_SCRIPTING_LUA_NESTING_H

#include <cstddef>
#include <cstdint>

// Stack the compiler may take for a chunk's nesting, at most: past it a chunk is refused.
// Legitimate scripts need a few kilobytes; 68 nested functions alone would reach it.
#define TQ_TIMELINE_LUA_COMPILE_STACK ((size_t)96 << 10)
// What compiling any chunk takes besides its nesting (the compiler's own state and frames).
#define TQ_TIMELINE_LUA_COMPILE_BASE ((size_t)12 << 10)

struct tq_timeline_lua_nesting {
    size_t stack; // the most stack the compiler needs for the chunk's nesting (up to the stop)
    int32_t line; // the line where that passed the limit; 0 when it never did
};

// Scans the first length bytes of source, stopping where the nesting needs more than limit
// bytes of stack. An unfinished string or long bracket ends the scan (the compiler reports
// it). Never fails; a NULL source is empty.
void tq_timeline_lua_measure_nesting(const char *source, size_t length, size_t limit, tq_timeline_lua_nesting *out);

#endif
