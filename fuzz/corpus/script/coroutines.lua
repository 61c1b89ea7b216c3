local gen = coroutine.wrap(function()
    for i = 1, 10 do coroutine.yield(i) end
end)
R.globals.kept = function(x) return R.log_info("kept", x) end
return {
    f = function() return gen() end,
    g = function() return pcall(R.get_num_lanes, 0) end,
    execute = function() local ok, err = pcall(function() while true do end end) return ok end,
}
