-- The process script of scripts.json (its "process_script"): execute runs on every
-- process step, before the track's timeline. It has its own function on_bar called at
-- every bar line; at the second bar line it halves the echo's delay.
local M = {}

local BAR = 4000000 -- microbeats: four beats
local ECHO_SINK = 0 -- the track's first (and only) sink, made by the Echo performer
local bars = 0
local scheduled = false

function M.on_bar(track_id, text)
  bars = bars + 1
  R.log_info(text, bars, "at", R.next_quant_beat(track_id, BAR, 0))
  if bars == 2 then
    R.set_sink_param(track_id, ECHO_SINK, "delay", 250000)
  end
  -- A scheduled call runs once: ask for the next one, which waits for the next bar line.
  R.call_script_function(track_id, "conductor", "on_bar", BAR, {track_id, "bar"})
end

-- (track id, beat start, beat delta, tempo in microbeats per second)
function M.execute(track_id, beat_start, beat_delta, tempo)
  if not scheduled then
    scheduled = true
    R.call_script_function(track_id, "conductor", "on_bar", BAR, {track_id, "bar"})
  end
end

return M
