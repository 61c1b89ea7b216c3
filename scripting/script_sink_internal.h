// What script_sink.cpp and script_sink_functions.cpp share.
#ifndef TQ_SCRIPTING_SCRIPT_SINK_INTERNAL_H
#define TQ_SCRIPTING_SCRIPT_SINK_INTERNAL_H

#include <lua.hpp>

#include "scripting/registry.h"
#include "scripting/script_sink.h"

// Stores the ten functions a script is given, bound to the script's handle and the sink's, in
// the table at index. false when the script's handle cannot be found. Raises only when memory
// runs out.
bool tq_timeline_script_sink_bind_functions_(lua_State *L, int table, tq_timeline_script_sink *sink,
                                             const tq_timeline_script *script);
// Invalidates the handle the sink's closures hold and releases it (the sink is going).
void tq_timeline_script_sink_drop_handle_(tq_timeline_script_sink *sink);

#endif
