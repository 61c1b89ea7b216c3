local function f() return (string.gsub('x', 'x', f)) end pcall(f) return { execute = function() return pcall(f) end }
