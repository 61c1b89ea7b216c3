-- The controls of states.json. "mix" carries two values, the drums' level and the lead's
-- level; "danger" mutes the lead lane while it is above one half. States and snapshots
-- move these controls; this script turns the values into channel amps and lane status.
local M = {}

local track = nil
local mix = {0.8, 0.5}
local danger = 0.0

local DRUMS_CHANNEL, LEAD_CHANNEL = 0, 1
local LEAD_LANE = 8 + 1 -- performer 1; lanes 0 to 7 are the transport lanes

local function apply()
  if track == nil then
    return
  end
  R.set_audio_channel_param(track, DRUMS_CHANNEL, "amp", mix[1])
  R.set_audio_channel_param(track, LEAD_CHANNEL, "amp", mix[2])
  local status = danger > 0.5 and R.LANE_STATUS_MUTED or R.LANE_STATUS_PLAYING
  if R.get_lane_param(track, LEAD_LANE, "status") ~= status then
    -- "/lane/status" also stops the notes the lane leaves sounding.
    local message = R.osc_encode("/lane/status", "ii", LEAD_LANE, status)
    R.push_event(track, R.get_track_param(track, "current_beat"), message)
  end
end

function M.on_start(track_id)
  track = track_id
  apply()
end

-- Runs once when the track is added: the control's index, name and first values.
function M.on_ready(index, name, ...)
  R.log_info("control", index, name, ...)
end

function M.execute(index, name, a, b)
  if name == "mix" then
    mix[1], mix[2] = a, b
  elseif name == "danger" then
    danger = a
  end
  apply()
end

return M
