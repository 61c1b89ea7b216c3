local t = {1, 2}
table.insert(t, 0, 'x') table.insert(t, -3, 'y') table.insert(t, 9, 'z') table.insert(t, '2', 'w')
pcall(table.insert, {}, -2^31, 1) pcall(table.insert, {}, 0/0, 1) pcall(table.insert, {1}, 1e300, 1)
local text = '[' .. string.rep('1,', 5e4) .. '1]'
pcall(R.json_parse, text)
R.globals.t = t
setmetatable(R.globals, {__index = function(_, k) return k end})
return { f = function() table.insert(t, -#t, #t) return #t end }
