local M = {}
local scale = R.scale_new("dorian")
local tuning = R.tuning_new()

function M.on_event(e)
    if type(e) ~= "table" then return end
    local d = tonumber(e.values and e.values[1]) or 0
    local note = scale:degree_to_semitone(d, tuning)
    return R.osc_encode("/noteon", "if", math.floor(note), 0.5)
end

function M.on_reset() scale = R.scale_new({0, 2, 4, 5, 7, 9, 11}, 12) end
function M.get_param(name) return name end
function M.set_param(name, value) R.globals[name] = value end

return M
