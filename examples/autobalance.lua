-- Grey-world colour balance of one photo.
--
--   kivhost examples/autobalance.lua IN OUT
--
-- Writes the balanced picture to OUT and, beside it, OUT with
-- "-before-after" before the extension: the input and the result side by
-- side.
local input, output = ...
if not input or not output then
  io.stderr:write("usage: kivhost autobalance.lua IN OUT\n")
  os.exit(2)
end

local function beforeAfterPath(path)
  local stem, extension = path:match("^(.*)(%.[^./]*)$")
  if not stem then return path .. "-before-after.png" end
  return stem .. "-before-after" .. extension
end

-- The two pictures side by side with a white gap between them, built row by
-- row from the stored bytes.
local function sideBySide(left, right)
  local width, height = left:width(), left:height()
  local gap = 8
  local pair = NewBitmap(2 * width + gap, height)
  local bytes = 3 * width
  local white = string.rep("\255", 3 * gap)
  local padding = string.rep("\0", pair:stride() - (2 * bytes + 3 * gap))
  for y = 0, height - 1 do
    pair:setRow(y, left:getRow(y):sub(1, bytes) .. white .. right:getRow(y):sub(1, bytes) .. padding)
  end
  return pair
end

local picture = assert(LoadBitmap(input))
local offsets = GetAutoColor(picture)
if not offsets then
  io.stderr:write("autobalance: no offsets (stopped or failed)\n")
  os.exit(1)
end
print(string.format("offsets: red %d, green %d, blue %d", offsets[1], offsets[2], offsets[3]))

local balanced = ColorCorrection(picture, offsets)
if not balanced then
  io.stderr:write("autobalance: the correction did not finish\n")
  os.exit(1)
end
assert(SaveBitmap(balanced, output))
print("balanced: " .. output)

local comparison = beforeAfterPath(output)
assert(SaveBitmap(sideBySide(picture, balanced), comparison))
print("before/after: " .. comparison)
