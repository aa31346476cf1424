-- Metadata through files: what SaveBitmap writes in each format, LoadBitmap
-- reads back; the EXIF thumbnail is left out and the orientation kept.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local function u32(n)
  return string.char(math.floor(n / 16777216) % 256, math.floor(n / 65536) % 256,
    math.floor(n / 256) % 256, n % 256)
end

-- An ICC profile header that readers accept (libpng checks it), no tags.
local function profile(size)
  local header = u32(size) .. "\0\0\0\0" .. u32(0x02100000) .. "mntrRGB XYZ " ..
    string.rep("\0", 12) .. "acsp" .. string.rep("\0", 24) .. u32(0) ..
    u32(0xf6d6) .. u32(0x10000) .. u32(0xd32d) .. string.rep("\0", 48) .. u32(0)
  local body = {}
  for i = #header, size - 1 do body[#body + 1] = string.char(i * 7 % 251) end
  return header .. table.concat(body)
end

-- A big-endian EXIF block: IFD0 with the orientation, IFD1 pointing to a
-- four-byte JPEG thumbnail.
local thumbnail = "\255\216\255\217"
local exif = "MM\0*" .. u32(8) ..
  "\0\1" .. "\1\18\0\3" .. u32(1) .. "\0\6\0\0" .. u32(26) ..
  "\0\2" .. "\2\1\0\4" .. u32(1) .. u32(56) .. "\2\2\0\4" .. u32(1) .. u32(#thumbnail) ..
  u32(0) .. thumbnail
local xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>"
local icc = profile(70000)  -- two APP2 chunks in a JPEG

local picture = redOnBlue()
picture:setResolution(300)
picture:setMetadata({icc = icc, exif = exif, xmp = xmp})
checkeq(picture:metadata().orientation, 6, "orientation of the block made here")

-- Every kind keeps all three, the orientation and the density (WebP, which
-- has no field of its own for it, in the EXIF block).
for _, name in ipairs({"tagged.jpg", "tagged.png", "tagged.webp", "tagged.tif"}) do
  assert(SaveBitmap(picture, name))
  local loaded = assert(LoadBitmap(name))
  local kept = loaded:metadata()
  checkeq(kept.icc, icc, name .. " icc")
  checkeq(kept.xmp, xmp, name .. " xmp")
  checkeq(loaded:resolution(), 300, name .. " resolution")
  checkeq(kept.orientation, 6, name .. " orientation")
  check(not kept.exif:find(thumbnail, 1, true), name .. ": the thumbnail is gone")
  -- What was read saves and reads back the same.
  assert(SaveBitmap(loaded, "again-" .. name))
  checkeq(assert(LoadBitmap("again-" .. name)):metadata().exif, kept.exif, name .. " exif")
  -- Pixels are never turned, whatever the orientation says.
  checkeq(loaded:width(), 5, name .. " width")
  checkeq(loaded:height(), 3, name .. " height")

  assert(SaveBitmap(loaded, "bare-" .. name, {metadata = false}))
  local bare = assert(LoadBitmap("bare-" .. name))
  checkeq(next(bare:metadata()), nil, name .. " without metadata")
  checkeq(bare:resolution(), 0, name .. " without resolution")
end

-- A block over one JPEG marker, most of it one tag of a camera's own: PNG
-- keeps it whole; a JPEG keeps the orientation and says what it left out.
local large = string.rep("L", 70000)
local largeExif = "MM\0*" .. u32(8) ..
  "\0\2" .. "\1\18\0\3" .. u32(1) .. "\0\6\0\0" .. "\192\222\0\7" .. u32(#large) .. u32(38) ..
  u32(0) .. large
picture:setMetadata({exif = largeExif})
checkeq(select("#", assert(SaveBitmap(picture, "large.png"))), 1, "png: nothing left out")
check(assert(LoadBitmap("large.png")):metadata().exif:find(large, 1, true), "png: the block whole")
local saved, note = SaveBitmap(picture, "large.jpg")
check(saved and note and
  note:find("^EXIF block of %d+ bytes cut to %d+, its largest tags left out %(a JPEG holds 65527 at most%)$"),
  "jpg: what was left out: " .. tostring(note))
local cut = assert(LoadBitmap("large.jpg")):metadata()
checkeq(cut.orientation, 6, "jpg: the orientation kept")
check(not cut.exif:find(large, 1, true), "jpg: the large tag left out")

-- A corrected photo keeps its metadata only when given it, as the example
-- script does.
local photo = assert(LoadBitmap("tagged.jpg"))
local corrected = ColorCorrection(photo, {10, 0, -10})
checkeq(next(corrected:metadata()), nil, "a correction starts with none")
corrected:setMetadata(photo:metadata())
corrected:setResolution(photo:resolution())
assert(SaveBitmap(corrected, "corrected.jpg"))
local result = assert(LoadBitmap("corrected.jpg"))
checkeq(result:metadata().icc, icc, "corrected icc")
checkeq(result:metadata().orientation, 6, "corrected orientation")
checkeq(result:resolution(), 300, "corrected resolution")

-- The example script carries the source's metadata and resolution over,
-- and writes none when asked.
local balance = assert(loadfile(assert(..., "the example script is the first argument")))
balance("--offsets", "5,0,-5", "tagged.jpg", "balanced.jpg")
local balanced = assert(LoadBitmap("balanced.jpg"))
checkeq(balanced:metadata().icc, icc, "balanced icc")
checkeq(balanced:metadata().xmp, xmp, "balanced xmp")
checkeq(balanced:metadata().orientation, 6, "balanced orientation")
checkeq(balanced:resolution(), 300, "balanced resolution")
balance("--offsets", "5,0,-5", "--no-metadata", "tagged.jpg", "plain.jpg")
local plain = assert(LoadBitmap("plain.jpg"))
checkeq(next(plain:metadata()), nil, "no metadata asked")
checkeq(plain:resolution(), 0, "no resolution asked")
