-- The "intensity" control of first_track.json: 0 leaves the drums alone, 1 brings the
-- lead and the bass in at full level. Its value moves through the control's lag, and
-- execute runs on every process step while it moves.
local M = {}

-- A control script is not told its track: the "start" marker, which names this script,
-- tells it when the track starts playing.
local track = nil
local level = 1.0

local LEAD_CHANNEL = 0
local BASS_CHANNEL = 1

local function apply()
  if track ~= nil then
    R.set_audio_channel_param(track, LEAD_CHANNEL, "amp", level)
    R.set_audio_channel_param(track, BASS_CHANNEL, "amp", level)
  end
end

-- Script marker: (track id, lane index, number of lanes, the track's time in microbeats).
function M.on_start(track_id, lane, num_lanes, offset)
  track = track_id
  apply()
end

-- Control: (control index, control name, then one number per value of the control).
function M.execute(index, name, value)
  level = value
  apply()
end

return M
