-- A control script: execute receives the interpolated control values.
local M = {}
local last = 0

function M.on_ready(track_id)
    R.globals.ready = (R.globals.ready or 0) + 1
end

function M.execute(track_id, value, progress)
    local eased = R.interpolate(R.INTERP_SINE_INOUT, progress or 0)
    last = value
    R.set_track_param(track_id, "gain", eased)
end

return M
