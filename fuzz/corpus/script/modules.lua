local parts = R.string.split("1, 2, 3,4", ", ", { tonumber = true })
local words = R.string.split("a  b\tc")
local chord = R.chord_new({0, 4, 7}, 2)
chord:resize(4)
R.globals.sum = parts[1] + parts[4]
return {
    f = function(...) local t = {...} return #t end,
    g = function(s) return tostring(chord) .. (s or "") end,
    main = function() for k, v in pairs(words) do print(k, v) end end,
}
