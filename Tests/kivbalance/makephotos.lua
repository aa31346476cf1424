-- Small photos with a colour cast of their own, for kivbalance's tests.
--   kivhost makephotos.lua DIR NAME=WxH:CAST ...
-- writes DIR/NAME (its extension picks the format) of W x H pixels; CAST
-- (an integer) shifts the photo's colours so that each gets its own
-- offsets.
local directory = ...
for i = 2, select("#", ...) do
  local photo = select(i, ...)
  local name, width, height, cast = photo:match("^(.+)=(%d+)x(%d+):(%-?%d+)$")
  assert(name, "bad photo " .. photo)
  width, height, cast = tonumber(width), tonumber(height), tonumber(cast)
  local picture = NewBitmap(width, height)
  local padding = string.rep("\0", picture:stride() - 3 * width)
  local function clip(v) return math.max(0, math.min(255, v)) end
  -- Eight pixels repeated along the row, changing from row to row: cheap
  -- to build in Lua, and still a picture with something to measure.
  for y = 0, height - 1 do
    local chunk = {}
    for x = 0, 7 do
      local red = clip(90 + cast + 12 * x + (y % 37))
      local green = clip(110 + (y * 3) % 60 - x)
      local blue = clip(130 - cast + 7 * x - (y % 23))
      chunk[#chunk + 1] = string.char(blue, green, red)
    end
    chunk = table.concat(chunk)
    local row = string.rep(chunk, math.floor(width / 8)) .. chunk:sub(1, 3 * (width % 8))
    picture:setRow(y, row .. padding)
  end
  assert(SaveBitmap(picture, directory .. "/" .. name))
end
