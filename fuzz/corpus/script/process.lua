local M = {}
local beats = {}

function M.execute(track_id, time, beat, tempo)
    table.insert(beats, beat)
    if #beats > 16 then table.remove(beats, 1) end
    local msg, size = R.osc_encode("/lane/status", ",ii", 8, R.LANE_STATUS_MUTED)
    local back = R.osc_decode(msg)
    assert(back.address == "/lane/status" and back[1] == 8)
    return msg
end

return M
