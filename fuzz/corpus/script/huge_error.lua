local big = string.rep('x', 2^22) return { execute = function() assert(false, big) end, f = function() print(setmetatable({}, {__tostring = function() return big end})) end }
