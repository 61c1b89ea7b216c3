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

// Creates the three metatables, or rewrites their fields when they exist. 0. Constructing an
// object does the same for its kind, so calling this is optional.
int tq_timeline_lua_music_open_(lua_State *L);

// The record of the object at index when it is of that kind; NULL otherwise. Never raises
// except on memory exhaustion.
tq_timeline_tuning *tq_timeline_lua_to_tuning(lua_State *L, int index);
tq_timeline_scale *tq_timeline_lua_to_scale(lua_State *L, int index);
tq_timeline_chord *tq_timeline_lua_to_chord(lua_State *L, int index);

// Constructors (the rows tuning_new, scale_new, chord_new): no argument (the default), one
// string (the text form or a common name), one object of the kind (a copy), or a table of
// elements optionally followed by the field's value.
int tq_timeline_lua_tuning_new_(lua_State *L);
int tq_timeline_lua_scale_new_(lua_State *L);
int tq_timeline_lua_chord_new_(lua_State *L);

// Tuning metamethods and methods.
int tq_timeline_lua_tuning_index_(lua_State *L);
int tq_timeline_lua_tuning_new_index_(lua_State *L);
int tq_timeline_lua_tuning_objlen_(lua_State *L);
int tq_timeline_lua_tuning_tostr_(lua_State *L);
int tq_timeline_lua_tuning_eq_(lua_State *L);
int tq_timeline_lua_tuning_lt_(lua_State *L);
int tq_timeline_lua_tuning_gt_(lua_State *L);
int tq_timeline_lua_tuning_le_(lua_State *L);
int tq_timeline_lua_tuning_ge_(lua_State *L);
int tq_timeline_lua_tuning_semitone_to_note_(lua_State *L);
int tq_timeline_lua_tuning_note_to_semitone_(lua_State *L);
int tq_timeline_lua_tuning_resize_(lua_State *L);

// Scale metamethods and methods. step_to_semitone and degree_to_semitone take an optional
// tuning object (default: twelve-tone equal temperament).
int tq_timeline_lua_scale_index_(lua_State *L);
int tq_timeline_lua_scale_new_index_(lua_State *L);
int tq_timeline_lua_scale_objlen_(lua_State *L);
int tq_timeline_lua_scale_tostr_(lua_State *L);
int tq_timeline_lua_scale_eq_(lua_State *L);
int tq_timeline_lua_scale_lt_(lua_State *L);
int tq_timeline_lua_scale_gt_(lua_State *L);
int tq_timeline_lua_scale_le_(lua_State *L);
int tq_timeline_lua_scale_ge_(lua_State *L);
int tq_timeline_lua_scale_note_to_step_(lua_State *L);
int tq_timeline_lua_scale_note_to_degree_(lua_State *L);
int tq_timeline_lua_scale_step_to_note_(lua_State *L);
int tq_timeline_lua_scale_step_to_degree_(lua_State *L);
int tq_timeline_lua_scale_step_to_semitone_(lua_State *L);
int tq_timeline_lua_scale_degree_to_note_(lua_State *L);
int tq_timeline_lua_scale_degree_to_step_(lua_State *L);
int tq_timeline_lua_scale_degree_to_semitone_(lua_State *L);
int tq_timeline_lua_scale_resize_(lua_State *L);

// Chord metamethods and methods.
int tq_timeline_lua_chord_index_(lua_State *L);
int tq_timeline_lua_chord_new_index_(lua_State *L);
int tq_timeline_lua_chord_objlen_(lua_State *L);
int tq_timeline_lua_chord_tostr_(lua_State *L);
int tq_timeline_lua_chord_eq_(lua_State *L);
int tq_timeline_lua_chord_lt_(lua_State *L);
int tq_timeline_lua_chord_gt_(lua_State *L);
int tq_timeline_lua_chord_le_(lua_State *L);
int tq_timeline_lua_chord_ge_(lua_State *L);
int tq_timeline_lua_chord_resize_(lua_State *L);

// The three constructors as rows (tuning_new, scale_new, chord_new), ended by {NULL, NULL}.
extern const luaL_Reg TQ_TIMELINE_LUA_MUSIC_FUNCS_[];

#endif
