local function c(a, b) table.sort({1, 2}, c) return a < b end return { execute = function() table.sort({1, 2}, c) end, f = function() local function w() coroutine.wrap(w)() end w() end }
