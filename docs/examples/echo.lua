-- A script sink: every note of its performer plays as written and again an octave higher,
-- "delay" microbeats later. "delay" is a parameter the sink declares: scripts read and set
-- it by name (R.get_sink_param, R.set_sink_param), and "/param" messages set it.
local M = {}
local delay = 500000

-- Once, when the track is added: the sink's index and the track's id. The list it returns
-- declares the sink's parameters.
function M.on_ready(sink, track_id)
  R.log_info("echo ready on sink", sink, "of track", track_id)
  return {
    {name = "delay", param_type = R.PARAM_INT, default = 500000, min = 0, max = 4000000},
  }
end

-- Every event the sink receives: keep the notes (returned tables are kept), drop the rest.
function M.on_event(sink, beat_start, beat_delta, event)
  if event.address == "/noteon" or event.address == "/noteof" then
    return event
  end
  return nil
end

-- Once per process step: the events to send out.
function M.on_process(sink, beat_start, beat_delta)
  local out = {}
  for _, e in ipairs(M.get_events()) do
    table.insert(out, e)
    table.insert(out, {
      offset = e.offset + delay,
      duration = e.duration,
      priority = e.priority,
      address = e.address,
      typetag = "ff",
      values = {e.values[1] + 12, e.values[2] * 0.5},
    })
  end
  return out
end

function M.get_param(sink, index)
  return delay
end

function M.set_param(sink, index, value)
  delay = value
end

return M
