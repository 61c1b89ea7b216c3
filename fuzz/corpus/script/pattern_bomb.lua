local s = string.rep('a', 20000) return { execute = function() return string.find(s, string.rep('.-', 40) .. 'b') end, f = function() for x in s:gmatch(string.rep('a*', 30) .. 'b') do end end }
