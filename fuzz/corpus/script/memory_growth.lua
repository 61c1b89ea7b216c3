local keep = {} return { execute = function() while true do keep[#keep + 1] = string.rep('x', 65536) .. #keep end end }
