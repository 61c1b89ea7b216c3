-- The "cut" marker of cut.json (at beat 2): the pad falls silent on beat 2 and comes back on
-- beat 3, as the listener hears those beats. A script runs a lookahead before its notes sound,
-- so a level it sets (R.set_audio_channel_param) is heard at once, early; an "/audio/ch/amp"
-- message pushed into the track at a beat travels with the notes and sets the level as that
-- beat sounds.
local M = {}

local PAD_CHANNEL = 0
local BEAT = 1000000 -- microbeats

-- (track id, lane, number of lanes, the track's time at which the marker falls due)
function M.on_cut(track_id, lane, num_lanes, time)
  R.push_event(track_id, time, (R.osc_encode("/audio/ch/amp", "if", PAD_CHANNEL, 0)))
  R.push_event(track_id, time + BEAT, (R.osc_encode("/audio/ch/amp", "if", PAD_CHANNEL, 1)))
end

-- The same cut made at once: heard about 86 ms before beat 2 (a lookahead of 100 ms less a
-- block of 512 frames at 48 kHz, less the part of the block the marker fell in).
function M.cut_now(track_id, lane, num_lanes, time)
  R.set_audio_channel_param(track_id, PAD_CHANNEL, "amp", 0)
end

return M
