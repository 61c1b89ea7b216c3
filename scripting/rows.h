// The native functions behind the rows of R that act on the engine, tracks, lanes, sinks,
// controls and the track document, grouped as their source files are. Each receives the Lua
// state, reads its arguments from the stack and returns the number of results it pushed; a
// row reaches its engine through the script handle of its first upvalue
// (tq_timeline_lua_api_upvalue_).
#ifndef TQ_SCRIPTING_ROWS_H
#define TQ_SCRIPTING_ROWS_H

#include <lua.hpp>

// rows_general.cpp
int tq_timeline_lua_api_log_debug_(lua_State *L);
int tq_timeline_lua_api_log_info_(lua_State *L);
int tq_timeline_lua_api_log_warning_(lua_State *L);
int tq_timeline_lua_api_log_error_(lua_State *L);
int tq_timeline_lua_api_log_critical_(lua_State *L);
int tq_timeline_lua_api_interpolate_(lua_State *L);
int tq_timeline_lua_api_map_(lua_State *L);
int tq_timeline_lua_api_unmap_(lua_State *L);
int tq_timeline_lua_api_get_next_quant_beat_(lua_State *L);
int tq_timeline_lua_api_lane_get_next_quant_beat_(lua_State *L);

// rows_params.cpp
int tq_timeline_lua_api_get_engine_param_(lua_State *L);
int tq_timeline_lua_api_set_engine_param_(lua_State *L);
int tq_timeline_lua_api_get_track_param_(lua_State *L);
int tq_timeline_lua_api_set_track_param_(lua_State *L);
int tq_timeline_lua_api_get_sink_param_(lua_State *L);
int tq_timeline_lua_api_set_sink_param_(lua_State *L);
int tq_timeline_lua_api_get_lane_param_(lua_State *L);
int tq_timeline_lua_api_set_lane_param_(lua_State *L);
int tq_timeline_lua_api_get_audio_param_(lua_State *L);
int tq_timeline_lua_api_set_audio_param_(lua_State *L);
int tq_timeline_lua_api_get_audio_channel_param_(lua_State *L);
int tq_timeline_lua_api_set_audio_channel_param_(lua_State *L);
int tq_timeline_lua_api_get_audio_channel_plugin_param_(lua_State *L);
int tq_timeline_lua_api_set_audio_channel_plugin_param_(lua_State *L);
int tq_timeline_lua_api_push_event_(lua_State *L);

// rows_control.cpp
int tq_timeline_lua_api_stinger_start_(lua_State *L);
int tq_timeline_lua_api_get_num_stingers_(lua_State *L);
int tq_timeline_lua_api_get_stinger_pickup_(lua_State *L);
int tq_timeline_lua_api_get_num_stinger_lanes_(lua_State *L);
int tq_timeline_lua_api_get_num_lanes_(lua_State *L);
int tq_timeline_lua_api_get_num_sinks_(lua_State *L);
int tq_timeline_lua_api_reset_(lua_State *L);
int tq_timeline_lua_api_reset_track_(lua_State *L);
int tq_timeline_lua_api_call_script_(lua_State *L);
int tq_timeline_lua_lane_jump_(lua_State *L);
int tq_timeline_lua_get_num_controls_(lua_State *L);
int tq_timeline_lua_get_control_value_(lua_State *L);
int tq_timeline_lua_set_control_value_(lua_State *L);

// rows_document.cpp
int tq_timeline_lua_json_parse_(lua_State *L);
int tq_timeline_lua_get_track_model_(lua_State *L);
int tq_timeline_lua_find_performer_(lua_State *L);
int tq_timeline_lua_find_performer_by_id_(lua_State *L);
int tq_timeline_lua_track_fade_(lua_State *L);
int tq_timeline_lua_theme_fade_(lua_State *L);
int tq_timeline_lua_get_default_scale_name_(lua_State *L);
int tq_timeline_lua_get_num_parts_(lua_State *L);
int tq_timeline_lua_get_part_name_(lua_State *L);
int tq_timeline_lua_get_part_offset_(lua_State *L);
int tq_timeline_lua_get_part_duration_(lua_State *L);
int tq_timeline_lua_get_current_part_(lua_State *L);
int tq_timeline_lua_get_num_bars_(lua_State *L);
int tq_timeline_lua_get_bar_offset_(lua_State *L);
int tq_timeline_lua_get_bar_duration_(lua_State *L);
int tq_timeline_lua_get_current_bar_(lua_State *L);
int tq_timeline_lua_get_num_states_(lua_State *L);
int tq_timeline_lua_find_state_(lua_State *L);
int tq_timeline_lua_set_state_(lua_State *L);
int tq_timeline_lua_get_num_snapshots_(lua_State *L);
int tq_timeline_lua_find_snapshot_(lua_State *L);
int tq_timeline_lua_set_snapshot_(lua_State *L);

#endif
