-- Damaged, truncated and unsupported files give nil and a message; a file's
-- stated density becomes the loaded bitmap's resolution.
--   kivhost badfiles.lua SAMPLE.jpg
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local sample = assert(..., "the sample JPEG is the first argument")

assert(SaveBitmap(redOnBlue(), "good.png"))
local png = readBytes("good.png")
local jpeg = readBytes(sample)
local function flipped(bytes, at) return bytes:sub(1, at - 1) .. string.char(255 - bytes:byte(at)) .. bytes:sub(at + 1) end

-- Each case: file name, its bytes, the message LoadBitmap gives.
local cases = {
  {"missing.png", nil, "cannot open 'missing.png': No such file or directory"},
  {"empty.png", "", "cannot load 'empty.png': not an image file kivhost reads"},
  {"text.jpg", "hello\n", "cannot load 'text.jpg': not an image file kivhost reads"},
  {"plain.ppm", "P3\n1 1\n255\n0 0 0\n", "cannot load 'plain.ppm': not an image file kivhost reads"},
  {"plain.pgm", "P2\n1 1\n255\n0\n", "cannot load 'plain.pgm': not an image file kivhost reads"},

  {"cut.png", png:sub(1, math.floor(#png / 2)), "cannot load 'cut.png': truncated PNG data"},
  {"signature.png", png:sub(1, 8), "cannot load 'signature.png': truncated PNG data"},
  -- A changed byte in the image header breaks its checksum.
  {"header.png", flipped(png, 20), "cannot load 'header.png': corrupt PNG data (IHDR: CRC error)"},

  {"cut.jpg", jpeg:sub(1, 3000), "cannot load 'cut.jpg': truncated JPEG data"},
  {"soi.jpg", "\255\216\255", "cannot load 'soi.jpg': truncated JPEG data"},
  {"garbage.jpg", "\255\216\255" .. string.rep("\7", 200),
    "cannot load 'garbage.jpg': corrupt JPEG data (Unsupported marker type 0x07)"},

  {"cut.ppm", "P6\n2 2\n255\n" .. string.rep("\1", 11), "cannot load 'cut.ppm': truncated PPM data"},
  {"header.ppm", "P6\n2", "cannot load 'header.ppm': truncated PPM data"},
  {"letters.ppm", "P6\nx 2\n255\n", "cannot load 'letters.ppm': bad PPM header"},
  {"zero.ppm", "P6\n0 2\n255\n", "cannot load 'zero.ppm': bad PPM header"},
  {"nospace.ppm", "P62 2 255\n", "cannot load 'nospace.ppm': bad PPM header"},
  {"deep.ppm", "P6\n1 1\n65536\n\0\0\0\0\0\0", "cannot load 'deep.ppm': bad PPM header"},
  {"cut16.ppm", "P5\n2 1\n1023\n\1\2\3", "cannot load 'cut16.ppm': truncated PPM data"},
  {"huge.ppm", "P6\n100000 100000\n255\n", "cannot load 'huge.ppm': image too large"},
}
for _, case in ipairs(cases) do
  local name, bytes, message = case[1], case[2], case[3]
  if bytes then writeBytes(name, bytes) end
  checkfail(message, LoadBitmap(name))
end

checkfail("cannot load '.': not a regular file", LoadBitmap("."))
checkfail("cannot load '/dev/zero': not a regular file", LoadBitmap("/dev/zero"))
checkerr("bad argument #1 to 'LoadBitmap' (string expected, got no value)", function() LoadBitmap() end)

-- The sample's JFIF header states no unit; in dots per inch and per
-- centimetre it gives the resolution, rounded.
checkeq(assert(LoadBitmap(sample)):resolution(), 0, "resolution without a unit")
local function withDensity(unit, density)
  return jpeg:sub(1, 13) .. string.char(unit, math.floor(density / 256), density % 256,
    math.floor(density / 256), density % 256) .. jpeg:sub(19)
end
writeBytes("inch.jpg", withDensity(1, 300))
checkeq(assert(LoadBitmap("inch.jpg")):resolution(), 300, "resolution in dots per inch")
writeBytes("centimetre.jpg", withDensity(2, 118))
checkeq(assert(LoadBitmap("centimetre.jpg")):resolution(), 300, "resolution in dots per centimetre")
