-- Walks through the 10,000 rule paths /p0 .. /p9999 so that no cache serves a single path.
local i = 0
request = function()
  i = (i + 7919) % 10000
  return wrk.format("GET", "/p" .. i)
end
