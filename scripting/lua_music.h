// Tunings, scales and chords as script objects. Each object is a full userdata holding one
// record by value (tq_timeline_tuning, tq_timeline_scale, tq_timeline_chord), marked by the
// metatable registered under its kind's name ("tuning", "scale", "chord"). The metatables
// give element access (1-based, entries 1..length), the field (octave_ratio, octave_length,
// root), length, text form, ordering and the conversion methods, found through __index and
// called with the colon form.
//
// Every function here is a lua_CFunction: failures are Lua errors raised in the calling
// script, and no failure changes an existing object. Objects hold no engine state, so scripts
// may keep them across calls.
#ifndef TQ_SCRIPTING_LUA_MUSIC_H
#define TQ_SCRIPTING_LUA_MUSIC_H

#include <lua.hpp>

#include "model/chord.h"
#include "model/scale.h"
#include "model/tuning.h"

#define TQ_TIMELINE_LUA_TUNING_META "tuning"
#define TQ_TIMELINE_LUA_SCALE_META "scale"
#define TQ_TIMELINE_LUA_CHORD_META "chord"

// The record of the object at index when it is of that kind; NULL otherwise. Never raises
// except on memory exhaustion.
tq_timeline_tuning *tq_timeline_lua_to_tuning(lua_State *L, int index);
tq_timeline_scale *tq_timeline_lua_to_scale(lua_State *L, int index);
tq_timeline_chord *tq_timeline_lua_to_chord(lua_State *L, int index);

#endif
