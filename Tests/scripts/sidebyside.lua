-- The example script's before/after pair: upright, scaled and labelled.
--   kivhost sidebyside.lua EXAMPLE_SCRIPT
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local example = assert(loadfile(arg[1]))

-- Stored on its side (400 x 200, EXIF orientation 6), so shown 200 x 400.
local photo = NewBitmap(400, 200)
for y = 0, 199 do
  local row = {}
  for x = 0, 399 do row[#row + 1] = string.char(60 + x % 100, 90 + y % 50, 200 - x % 120) end
  photo:setRow(y, table.concat(row) .. string.rep("\0", photo:stride() - 1200))
end
photo:setMetadata({ exif = "MM\0*\0\0\0\8\0\1\1\18\0\3\0\0\0\1\0\6\0\0\0\0\0\0" })
assert(SaveBitmap(photo, "side.png"))

example("side.png", "balanced.png", "--side-by-side", "pair.png", "--side-by-side-size", "160")
local pair = assert(LoadBitmap("pair.png"))
local before = assert(LoadBitmap("side.png")):upright(160)
local after = assert(LoadBitmap("balanced.png")):upright(160)
checkeq(before:width() .. "x" .. before:height(), "80x160", "each picture upright and scaled")
local band = pair:height() - 160
checkeq(pair:width(), 2 * 80 + 8, "pair width")
check(band > 0, "a label band above the pictures")
checkeq(pair:metadata().orientation, nil, "the upright pair carries no orientation")

-- The pictures under the band, as upright() shows them.
for _, y in ipairs({ 0, 77, 159 }) do
  local row = pair:getRow(band + y)
  checkeq(row:sub(1, 240), before:getRow(y):sub(1, 240), "before, row " .. y)
  checkeq(row:sub(3 * 88 + 1, 3 * 168), after:getRow(y):sub(1, 240), "after, row " .. y)
end

-- Ink in the band over each picture, and only white in the gap.
local function inked(first, last)
  for y = 0, band - 1 do
    for x = first, last do
      local r = pair:getPixel(x, y)
      if r < 128 then return true end
    end
  end
  return false
end
check(inked(0, 79), "the label over the first picture")
check(inked(88, 167), "the label over the second picture")
check(not inked(80, 87), "ink in the gap")
check(inked(0, 39) and inked(40, 79), "the label centred over its picture")
print("side by side ok")
