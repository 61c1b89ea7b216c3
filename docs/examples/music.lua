-- Scales, tunings and chords as script objects, called by the "objects" marker of
-- scripts.json. Each assert states what the line before it gives.
local M = {}

function M.show(track_id, lane, num_lanes, offset)
  local major = R.scale_new()                 -- no argument: the default scale, ionian
  assert(#major == 7 and major.octave_length == 12)
  assert(major == R.scale_new("ionian"))      -- a built-in name (any case)
  assert(major[1] == 0 and major[3] == 4)     -- elements count from 1
  R.log_info(tostring(major)) -- "12.000000 0.000000 2.000000 4.000000 ... 11.000000"

  local penta = R.scale_new({0, 2, 4, 7, 9})  -- a list; the octave length defaults to 12
  assert(#penta == 5 and penta.octave_length == 12)
  penta:resize(4)                             -- methods take the colon form
  assert(#penta == 4 and penta[5] == nil)
  assert(penta < major)                       -- the shorter first, then element by element

  local et12 = R.tuning_new()                 -- twelve-tone equal temperament
  assert(#et12 == 12 and et12.octave_ratio == 2)
  local quarter = R.tuning_new("et24")        -- built-in: et12, et24, ji5
  assert(#quarter == 24 and quarter[2] == 0.5)
  local ok = pcall(R.tuning_new, {0, 1}, 0.5) -- an octave ratio below 1 is refused
  assert(not ok)

  local triad = R.chord_new({0, 4, 7}, 2)     -- semitones, then the root
  assert(triad.root == 2 and #triad == 3 and triad.semitones[3] == 7)
  triad.semitones = {0, 3, 7, 10}             -- replaces the tones and the length
  assert(#triad == 4 and tostring(triad) == "2.000000 0.000000 3.000000 7.000000 10.000000")

  assert(R.get_default_scale_name(11) == "harmonicminor")
  R.log_info("objects checked on track", track_id, "lane", lane, "at", offset)
end

return M
