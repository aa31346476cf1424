-- LoadBitmap and SaveBitmap on real files: exact PNG and PPM round trips,
-- channel order checked against bytes written by hand, the JPEG sample.
--   kivhost files.lua SAMPLE.jpg
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local sample = assert(..., "the sample JPEG is the first argument")

local picture = redOnBlue()

-- PPM bytes are red, green, blue from the top left: a swap or a flip in
-- the writer shows here.
assert(SaveBitmap(picture, "picture.ppm"))
local blue, red, green = "\0\0\255", "\255\0\0", "\0\200\0"
local expected = "P6\n5 3\n255\n" ..
  blue .. red .. blue:rep(3) ..
  blue:rep(5) ..
  blue:rep(4) .. green
checkeq(readBytes("picture.ppm"), expected, "PPM file bytes")

-- And the reader, from bytes made by hand, comments and all.
writeBytes("hand.ppm", "P6 # two pixels\n2 # wide\n1\n255\n" .. red .. blue)
local hand = assert(LoadBitmap("hand.ppm"))
checkeq(select(1, hand:getPixel(0, 0)), 255, "red of the red pixel")
checkeq(select(3, hand:getPixel(1, 0)), 255, "blue of the blue pixel")
checkeq(hand:getRow(0), "\0\0\255\255\0\0\0\0", "stored as blue, green, red, padded")

for _, name in ipairs({"picture.ppm", "picture.png", "PICTURE.PNG"}) do
  assert(SaveBitmap(picture, name))
  local loaded = assert(LoadBitmap(name))
  checkeq(loaded:format(), 3, name .. " format")
  checkeq(loaded:stride(), 16, name .. " stride")
  for y = 0, 2 do checkeq(loaded:getRow(y), picture:getRow(y), name .. " row " .. y) end
end

-- PNG through the PPM writer: the same bytes as the hand-checked file.
assert(SaveBitmap(assert(LoadBitmap("picture.png")), "via-png.ppm"))
checkeq(readBytes("via-png.ppm"), expected, "PNG pixels as PPM bytes")

-- JPEG is lossy: blocks of one colour come back close to it.
local halves = filled(16, 16, 0, 0, 255)
for y = 0, 15 do for x = 0, 7 do halves:setPixel(x, y, 255, 0, 0) end end
assert(SaveBitmap(halves, "halves.jpg"))
assert(SaveBitmap(halves, "halves.jpeg"))
local decoded = assert(LoadBitmap("halves.jpg"))
checkeq(decoded:stride(), 48, "JPEG stride")
local r, g, b = decoded:getPixel(2, 8)
check(r > 230 and g < 25 and b < 25, "left half red, got " .. r .. "," .. g .. "," .. b)
r, g, b = decoded:getPixel(13, 8)
check(r < 25 and g < 25 and b > 230, "right half blue, got " .. r .. "," .. g .. "," .. b)
check(samePixels(decoded, assert(LoadBitmap("halves.jpeg"))), ".jpeg like .jpg")

-- The sample: a portrait with a warm cast.
local photo = assert(LoadBitmap(sample))
checkeq(tostring(photo), "LBitmap(512x600, format 3)", "sample")
local mr, mg, mb = means(photo)
check(mr > mb + 30, string.format("warm cast: mean red %.1f, blue %.1f", mr, mb))

-- Saving over a file replaces it whole and leaves no temporary behind.
assert(SaveBitmap(halves, "picture.png"))
checkeq(assert(LoadBitmap("picture.png")):width(), 16, "replaced file")
local listing = io.popen("ls -A"):read("*a")
check(listing:find("picture.png", 1, true) and not listing:find(".tmp", 1, true),
  "no temporary files: " .. listing)

checkfail("cannot save 'no/such/dir.png': No such file or directory",
  SaveBitmap(picture, "no/such/dir.png"))
checkerr("bad argument #2 to 'SaveBitmap' (unknown file kind 'picture.gif' (.png, .jpg, .jpeg, "
  .. ".tif, .tiff, .webp, .ppm, .heic, .heif, .avif or .jxl))",
  function() SaveBitmap(picture, "picture.gif") end)
checkerr("bad argument #1 to 'SaveBitmap' (format 3 expected, got format 4)",
  function() SaveBitmap(NewBitmap(2, 2, 4), "grey.png") end)
checkerr("bad argument #1 to 'SaveBitmap' (empty bitmap (width 0, height 2))",
  function() SaveBitmap(NewBitmap(0, 2), "empty.ppm") end)
checkerr("bad argument #1 to 'SaveBitmap' (LBitmap expected, got string)",
  function() SaveBitmap("picture", "x.png") end)
