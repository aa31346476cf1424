-- b:upright: the picture turned by its EXIF orientation, and scaled down.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local function withOrientation(bitmap, orientation)
  bitmap:setMetadata({
    exif = "MM\0*\0\0\0\8\0\1\1\18\0\3\0\0\0\1\0" .. string.char(orientation) .. "\0\0\0\0\0\0",
  })
  return bitmap
end

-- Stored 3 x 2 (rows padded), red at the top left, green at the top right,
-- grey elsewhere: where the two land tells every turn and mirror apart.
local function corners()
  local b = filled(3, 2, 50, 50, 50)
  b:setPixel(0, 0, 255, 0, 0)
  b:setPixel(2, 0, 0, 255, 0)
  return b
end

-- Orientation, the upright sides, where red and where green are shown.
for _, case in ipairs({
  {1, 3, 2, {0, 0}, {2, 0}}, {2, 3, 2, {2, 0}, {0, 0}},
  {3, 3, 2, {2, 1}, {0, 1}}, {4, 3, 2, {0, 1}, {2, 1}},
  {5, 2, 3, {0, 0}, {0, 2}}, {6, 2, 3, {1, 0}, {1, 2}},
  {7, 2, 3, {1, 2}, {1, 0}}, {8, 2, 3, {0, 2}, {0, 0}},
}) do
  local orientation, width, height, red, green = case[1], case[2], case[3], case[4], case[5]
  local shown = withOrientation(corners(), orientation):upright()
  local what = "orientation " .. orientation
  checkeq(shown:width() .. "x" .. shown:height(), width .. "x" .. height, what .. " sides")
  checkeq(table.concat({shown:getPixel(red[1], red[2])}, ","), "255,0,0", what .. " red")
  checkeq(table.concat({shown:getPixel(green[1], green[2])}, ","), "0,255,0", what .. " green")
  checkeq(shown:format(), 3, what .. " format")
  checkeq(shown:metadata().orientation, nil, what .. ": the copy is upright, with no EXIF")
end
checkeq(table.concat({corners():upright():getPixel(0, 0)}, ","), "255,0,0", "no metadata")

-- AVIF and JPEG XL keep the orientation in their own terms, which their
-- readers apply: read back, the picture is upright already and its EXIF
-- orientation says so, so that upright() turns it no more.
for _, suffix in ipairs({".avif", ".jxl"}) do
  for orientation = 1, 8 do
    local what = suffix .. " orientation " .. orientation
    assert(SaveBitmap(withOrientation(corners(), orientation), "turned" .. suffix, {lossless = true}))
    local read = assert(LoadBitmap("turned" .. suffix))
    checkeq(read:metadata().orientation, 1, what .. ": the EXIF orientation once applied")
    local expected = withOrientation(corners(), orientation):upright()
    for _, shown in ipairs({read, read:upright()}) do
      checkeq(shown:width() .. "x" .. shown:height(), expected:width() .. "x" .. expected:height(),
              what .. " sides")
      for y = 0, expected:height() - 1 do
        checkeq(shown:getRow(y), expected:getRow(y), what .. " row " .. y)
      end
    end
  end
end

-- Scaling: each pixel the mean of the block it covers, the long side at
-- most the size, the shape kept, never enlarged.
local stripes = NewBitmap(6, 4)
for y = 0, 3 do
  for x = 0, 5 do stripes:setPixel(x, y, x < 3 and 200 or 0, 10 * y, x % 2 == 0 and 90 or 30) end
end
local half = stripes:upright(3)
checkeq(half:width() .. "x" .. half:height(), "3x2", "half sides")
checkeq(table.concat({half:getPixel(0, 0)}, ","), "200,5,60", "mean of the first block")
checkeq(table.concat({half:getPixel(2, 1)}, ","), "0,25,60", "mean of the last block")
for _, case in ipairs({
  {6, 4, 6, "6x4"}, {6, 4, 100, "6x4"}, {1000, 10, 320, "320x3"}, {10, 1000, 320, "3x320"},
  {4000, 3000, 320, "320x240"}, {3000, 1, 2, "2x1"}, {0, 5, 2, "0x2"},
}) do
  local scaled = NewBitmap(case[1], case[2]):upright(case[3])
  checkeq(scaled:width() .. "x" .. scaled:height(), case[4], case[1] .. "x" .. case[2] .. " to " .. case[3])
end
local turned = withOrientation(NewBitmap(40, 10), 6):upright(8)
checkeq(turned:width() .. "x" .. turned:height(), "2x8", "scaled, then turned")

checkerr("bad argument #1 to 'upright' (size below 1)", function() stripes:upright(0) end)
checkerr("bad argument #1 to 'upright' (not an integer)", function() stripes:upright(2.5) end)
checkerr("bad argument #1 to 'upright' (size too large)", function() stripes:upright(2 ^ 40) end)
checkerr("calling 'upright' on bad self (format 3 expected, got format 0)",
  function() NewBitmap(2, 2, 0):upright() end)
checkerr("bad argument #1 to 'upright' (LBitmap expected, got table)", function() stripes.upright({}) end)
print("upright ok")
